#pragma once

#include <QString>

class QFrame;
class QPushButton;
class QWidget;

namespace kiv {

/// Small pieces the database views share: dividers, named buttons and the one
/// spelling of a database count.
namespace DatabaseViewParts {

/// A horizontal divider.
QFrame *divider(QWidget *parent);
/// A push button with an object name that is also its accessible name's source.
QPushButton *button(const QString &objectName, const QString &title, QWidget *parent);
/// "1 database", "3 databases", "0 databases".
QString databaseCount(qsizetype count);

} // namespace DatabaseViewParts
} // namespace kiv
