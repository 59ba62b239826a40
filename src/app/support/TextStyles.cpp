#include "app/support/TextStyles.h"

#include <QFont>
#include <QWidget>

#include "app/support/Spacing.h"

namespace kiv::TextStyles {

QFont title(const QFont &base)
{
    QFont font = base;
    font.setPointSizeF(Spacing::headingTitlePoints);
    font.setWeight(QFont::DemiBold);
    return font;
}

QFont headline(const QFont &base)
{
    QFont font = base;
    font.setWeight(QFont::DemiBold);
    return font;
}

QFont caption(const QFont &base)
{
    QFont font = base;
    font.setPointSizeF(base.pointSizeF() * 0.85);
    return font;
}

void makeSecondary(QWidget *widget)
{
    widget->setForegroundRole(QPalette::PlaceholderText);
}

} // namespace kiv::TextStyles
