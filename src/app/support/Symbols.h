#pragma once

#include <QString>
#include <QStringList>

class QIcon;
class QPalette;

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

/// Makes the icon theme installed with the app the fallback (its dark variant for a dark palette),
/// so the symbols show on a machine whose desktop sets no theme.
void installFallbackTheme(const QPalette &palette);

} // namespace kiv::Symbols
