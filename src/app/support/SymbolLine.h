#pragma once

class QLabel;
class QString;
class QWidget;

namespace kiv {

/// A line of text led by a small symbol, aligned to the text's first line. The text label is
/// the caller's to style and update; it is moved into the line.
QWidget *symbolLine(const QString &symbol, QLabel *text, QWidget *parent);

/// A label holding `symbol` at the small size of the symbols inside rows and buttons.
QLabel *smallSymbol(const QString &symbol, QWidget *parent);

} // namespace kiv
