#include "app/support/TextStyles.h"

#include <QToolButton>

#include <QColor>
#include <QFont>
#include <QFontDatabase>
#include <QPalette>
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

QFont monospaced(const QFont &base)
{
    QFont font = QFontDatabase::systemFont(QFontDatabase::FixedFont);
    font.setPointSizeF(base.pointSizeF());
    return font;
}

void makeSecondary(QWidget *widget)
{
    widget->setForegroundRole(QPalette::PlaceholderText);
}

QColor toneColour(Tone tone)
{
    switch (tone) {
    case Tone::warning:
        return {0xf6, 0x74, 0x00};
    case Tone::success:
        return {0x27, 0xae, 0x60};
    case Tone::danger:
        return {0xda, 0x44, 0x53};
    }
    return {};
}

void makeTone(QWidget *widget, Tone tone)
{
    const QColor colour = toneColour(tone);
    QPalette palette = widget->palette();
    palette.setColor(QPalette::WindowText, colour);
    palette.setColor(QPalette::Text, colour);
    palette.setColor(QPalette::ButtonText, colour);
    widget->setPalette(palette);
    widget->setForegroundRole(QPalette::WindowText);
}

void makeWarning(QWidget *widget, bool warning)
{
    if (!warning) {
        makeSecondary(widget);
        return;
    }
    // Orange reads as "needs attention" without the alarm of red, on light and dark palettes.
    makeTone(widget, Tone::warning);
}

void hideMenuIndicator(QToolButton *button)
{
    // The button's own symbol already says it opens a menu; the style's extra arrow would crowd it.
    button->setStyleSheet(QStringLiteral("QToolButton::menu-indicator { image: none; }"));
}

} // namespace kiv::TextStyles
