#include "app/support/SecondaryText.h"

#include <QHBoxLayout>
#include <QLabel>

#include "app/support/TextLabels.h"
#include "app/support/TextStyles.h"

namespace kiv {

namespace {

QLabel *secondaryLabel(const QString &text, QWidget *parent, bool caption, bool wrapped)
{
    auto *label = plainLabel(parent);
    // What these labels show comes from managers and users (names, paths, sentences); a stray
    // angle bracket must read as itself, not start markup.
    label->setTextFormat(Qt::PlainText);
    label->setText(text);
    label->setWordWrap(wrapped);
    if (caption) {
        label->setFont(TextStyles::caption(label->font()));
    }
    TextStyles::makeSecondary(label);
    return label;
}

} // namespace

QLabel *secondaryText(const QString &text, QWidget *parent, bool caption)
{
    return secondaryLabel(text, parent, caption, true);
}

QLabel *secondaryLine(const QString &text, QWidget *parent, bool caption)
{
    return secondaryLabel(text, parent, caption, false);
}

QHBoxLayout *labelledRow(const QString &label, QWidget *control, QWidget *parent)
{
    auto *row = new QHBoxLayout;
    auto *title = plainLabel(label, parent);
    title->setBuddy(control);
    row->addWidget(title);
    row->addWidget(control, 1);
    return row;
}

} // namespace kiv
