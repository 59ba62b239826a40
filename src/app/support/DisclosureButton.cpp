#include "app/support/DisclosureButton.h"

#include <QStyleOptionToolButton>

namespace kiv {

DisclosureButton::DisclosureButton(const QString &text, QWidget *parent)
    : QToolButton(parent)
{
    setText(text);
    setAccessibleName(text);
    setCheckable(true);
    setAutoRaise(true);
    setFocusPolicy(Qt::StrongFocus);
    setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
    setArrowType(Qt::RightArrow);
    connect(this, &QToolButton::toggled, this,
            [this](bool open) { setArrowType(open ? Qt::DownArrow : Qt::RightArrow); });
}

void DisclosureButton::initStyleOption(QStyleOptionToolButton *option) const
{
    QToolButton::initStyleOption(option);
    // The style draws a checked tool button sunken; the arrow already says the group is open, so
    // an open group is painted as a closed one is.
    option->state &= ~QStyle::State_On;
    if (!isDown()) {
        option->state |= QStyle::State_Raised;
    }
}

} // namespace kiv
