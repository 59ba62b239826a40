#include "app/shell/CheckedButtonStyle.h"

#include <QApplication>
#include <QColor>
#include <QPalette>
#include <QStyleOption>

namespace kiv {

namespace {

const QString fusion = QStringLiteral("fusion");

/// Fusion paints a checked tool button's panel as a gradient lighter than its colour: the
/// highlight is taken this much darker in a light palette, so the lightened fill still sets it
/// apart from its light neighbours and keeps its white label legible.
constexpr int lightDarkening = 120;
/// In a dark palette the highlight sits close to a dark button's shade: taken a little lighter.
constexpr int darkLightening = 112;

bool isDark(const QPalette &palette)
{
    return palette.color(QPalette::Window).lightness() < 128;
}

/// `palette` as a checked button is drawn with: filled with the highlight, labelled in its text
/// colour.
QPalette chosen(const QPalette &palette)
{
    QPalette copy = palette;
    QColor fill = palette.color(QPalette::Highlight);
    fill = isDark(palette) ? fill.lighter(darkLightening) : fill.darker(lightDarkening);
    copy.setColor(QPalette::Button, fill);
    copy.setColor(QPalette::ButtonText, palette.color(QPalette::HighlightedText));
    return copy;
}

} // namespace

CheckedButtonStyle::CheckedButtonStyle(const QString &key)
    : QProxyStyle(key)
{}

void CheckedButtonStyle::install()
{
    QStyle *current = QApplication::style();
    if (qobject_cast<CheckedButtonStyle *>(current) != nullptr ||
        current->name().compare(fusion, Qt::CaseInsensitive) != 0) {
        return;
    }
    QApplication::setStyle(new CheckedButtonStyle(fusion));
}

void CheckedButtonStyle::drawComplexControl(ComplexControl control, const QStyleOptionComplex *option,
                                            QPainter *painter, const QWidget *widget) const
{
    const auto *tool = qstyleoption_cast<const QStyleOptionToolButton *>(option);
    // A button with an arrow is a disclosure, whose arrow already says it is open.
    if (control == CC_ToolButton && tool != nullptr && (tool->state & State_On) &&
        !(tool->features & QStyleOptionToolButton::Arrow)) {
        QStyleOptionToolButton copy(*tool);
        copy.palette = chosen(tool->palette);
        QProxyStyle::drawComplexControl(control, &copy, painter, widget);
        return;
    }
    QProxyStyle::drawComplexControl(control, option, painter, widget);
}

void CheckedButtonStyle::drawControl(ControlElement element, const QStyleOption *option, QPainter *painter,
                                     const QWidget *widget) const
{
    const auto *button = qstyleoption_cast<const QStyleOptionButton *>(option);
    if (element == CE_PushButton && button != nullptr && (button->state & State_On)) {
        QStyleOptionButton copy(*button);
        copy.palette = chosen(button->palette);
        QProxyStyle::drawControl(element, &copy, painter, widget);
        return;
    }
    QProxyStyle::drawControl(element, option, painter, widget);
}

} // namespace kiv
