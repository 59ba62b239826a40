#include "app/views/databases/DatabaseViewParts.h"

#include <QFrame>
#include <QPushButton>

#include "app/support/Divider.h"

namespace kiv::DatabaseViewParts {

QFrame *divider(QWidget *parent)
{
    return new Divider(parent);
}

QPushButton *button(const QString &objectName, const QString &title, QWidget *parent)
{
    auto *push = new QPushButton(title, parent);
    push->setObjectName(objectName);
    push->setAutoDefault(false);
    return push;
}

QString databaseCount(qsizetype count)
{
    return QString::number(count) + (count == 1 ? QStringLiteral(" database") : QStringLiteral(" databases"));
}

} // namespace kiv::DatabaseViewParts
