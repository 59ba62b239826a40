#pragma once

class QFont;
class QPainter;
class QPoint;
class QString;

namespace kiv::WrappedText {

/// Draws `text` wrapped at `width` into at most `lines` lines, the last one elided; returns the
/// y just below the last line drawn. For list rows that show the start of a long text.
int draw(QPainter *painter, const QString &text, const QFont &font, QPoint origin, int width, int lines);

} // namespace kiv::WrappedText
