#pragma once

#include <QString>
#include <QStringList>

class QIcon;
class QPalette;
class QPixmap;
class QSize;

namespace kiv::Symbols {

/// The one table of the symbols the pages use: each symbol name of the design (such as
/// "doc.on.doc") maps to a freedesktop icon name of the installed theme, or to a small SVG of our
/// own where no theme has one. A name the table does not hold gives an empty icon.
QIcon icon(const QString &symbol);
/// The freedesktop icon name the symbol maps to; empty for our own SVGs and unknown names.
QString themeName(const QString &symbol);
/// Every symbol name the table holds.
QStringList names();
/// Whether the symbol is drawn from one of our own SVGs.
bool isOwnDrawing(const QString &symbol);

/// `icon` as a row's selection highlight shows it: in the highlight's text colour, keeping its
/// shape, so that a symbol whose own colours are near the highlight's (a blue globe on a blue
/// selection, a grey outline) stays as visible as the row's text. `size` is in device-independent
/// pixels; the picture is drawn at `ratio`.
QPixmap onSelection(const QIcon &icon, const QSize &size, qreal ratio, const QPalette &palette);

/// Makes the icon theme installed with the app the fallback (its dark variant for a dark palette),
/// so the symbols show on a machine whose desktop sets no theme.
void installFallbackTheme(const QPalette &palette);

} // namespace kiv::Symbols
