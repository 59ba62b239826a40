#pragma once

#include <QString>

class QFrame;
class QLabel;
class QPushButton;
class QWidget;

namespace kiv {

/// Small pieces the database views share: wrapped labels in the kit's text styles, dividers,
/// status symbols and the one spelling of a database count.
namespace DatabaseViewParts {

/// A wrapped plain-text label in the normal size and colour.
QLabel *text(const QString &text, QWidget *parent);
/// A wrapped plain-text label in the secondary colour; `caption` makes it caption size.
QLabel *secondary(const QString &text, QWidget *parent, bool caption = true);
/// A wrapped label in the normal size and colour, of medium weight.
QLabel *medium(const QString &text, QWidget *parent);
/// A headline line.
QLabel *headline(const QString &text, QWidget *parent);
/// A horizontal divider.
QFrame *divider(QWidget *parent);
/// A label holding the symbol at the small size.
QLabel *symbol(const QString &name, QWidget *parent);
/// A push button with an object name that is also its accessible name's source.
QPushButton *button(const QString &objectName, const QString &title, QWidget *parent);
/// "1 database", "3 databases", "0 databases".
QString databaseCount(qsizetype count);

} // namespace DatabaseViewParts
} // namespace kiv
