#pragma once

#include <QStringList>

class QFont;
class QPainter;
class QPoint;

namespace kiv::WrappedText {

/// The lines `draw` paints for `text` at `width`: at most `lines` of them, broken between words
/// where possible and inside a word too long for a line, the last one elided when text remains.
/// A row measures its height with the same lines it paints.
QStringList wrappedLines(const QString &text, const QFont &font, int width, int lines);

/// Draws `wrappedLines(text, font, width, lines)` from `origin` down; returns the y just below
/// the last line drawn. For list rows that show the start of a long text.
int draw(QPainter *painter, const QString &text, const QFont &font, QPoint origin, int width, int lines);

} // namespace kiv::WrappedText
