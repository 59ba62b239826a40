#include "app/support/SecondaryText.h"

#include <QHBoxLayout>
#include <QLabel>

#include "app/support/TextStyles.h"

namespace kiv {

QLabel *secondaryText(const QString &text, QWidget *parent, bool caption)
{
    auto *label = new QLabel(text, parent);
    label->setWordWrap(true);
    if (caption) {
        label->setFont(TextStyles::caption(label->font()));
    }
    TextStyles::makeSecondary(label);
    return label;
}

QHBoxLayout *labelledRow(const QString &label, QWidget *control, QWidget *parent)
{
    auto *row = new QHBoxLayout;
    auto *title = new QLabel(label, parent);
    title->setBuddy(control);
    row->addWidget(title);
    row->addWidget(control, 1);
    return row;
}

} // namespace kiv
