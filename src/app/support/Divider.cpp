#include "app/support/Divider.h"

#include <QPainter>

#include "app/support/Spacing.h"

namespace kiv {

Divider::Divider(QWidget *parent)
    : QFrame(parent)
{
    setFrameShape(QFrame::NoFrame);
    setFixedHeight(Spacing::dividerHeight);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
}

void Divider::paintEvent(QPaintEvent *)
{
    QColor line = palette().color(QPalette::Text);
    line.setAlpha(Spacing::dividerAlpha);
    QPainter painter(this);
    painter.fillRect(QRect(0, height() / 2, width(), 1), line);
}

} // namespace kiv
