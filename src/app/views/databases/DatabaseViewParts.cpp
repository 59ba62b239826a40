#include "app/views/databases/DatabaseViewParts.h"

#include <QFrame>
#include <QIcon>
#include <QLabel>
#include <QPushButton>

#include "app/support/Divider.h"
#include "app/support/Spacing.h"
#include "app/support/Symbols.h"
#include "app/support/TextStyles.h"

namespace kiv::DatabaseViewParts {

QLabel *text(const QString &text, QWidget *parent)
{
    auto *label = new QLabel(text, parent);
    label->setTextFormat(Qt::PlainText);
    label->setWordWrap(true);
    return label;
}

QLabel *secondary(const QString &content, QWidget *parent, bool caption)
{
    QLabel *label = text(content, parent);
    if (caption) {
        label->setFont(TextStyles::caption(label->font()));
    }
    TextStyles::makeSecondary(label);
    return label;
}

QLabel *medium(const QString &content, QWidget *parent)
{
    QLabel *label = text(content, parent);
    QFont font = label->font();
    font.setWeight(QFont::Medium);
    label->setFont(font);
    return label;
}

QLabel *headline(const QString &content, QWidget *parent)
{
    QLabel *label = text(content, parent);
    label->setFont(TextStyles::headline(label->font()));
    return label;
}

QFrame *divider(QWidget *parent)
{
    return new Divider(parent);
}

QLabel *symbol(const QString &name, QWidget *parent)
{
    auto *label = new QLabel(parent);
    label->setPixmap(Symbols::icon(name).pixmap(Spacing::smallSymbolSize, Spacing::smallSymbolSize));
    return label;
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
