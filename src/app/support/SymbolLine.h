#pragma once

#include <QIcon>

class QLabel;
class QString;
class QWidget;

namespace kiv {

/// A line of text led by a small symbol, aligned to the text's first line. The text label is
/// the caller's to style and update; it is moved into the line.
QWidget *symbolLine(const QString &symbol, QLabel *text, QWidget *parent);

/// A label holding `symbol` at the small size of the symbols inside rows and buttons.
QLabel *smallSymbol(const QString &symbol, QWidget *parent);

/// Shows `symbol` on `label`, `size` pixels square, and draws it again whenever the app's
/// palette changes: a label keeps only the picture it was given, so without this a symbol drawn
/// for the light appearance stays on after a switch to the dark one (dark on dark). An empty
/// `symbol` clears the label. Calling it again replaces the symbol.
void showSymbol(QLabel *label, const QString &symbol, int size, QIcon::Mode mode = QIcon::Normal);

} // namespace kiv
