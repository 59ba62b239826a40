#include "app/shell/CheckedButtonStyle.h"

#include <QApplication>
#include <QColor>
#include <QPalette>
#include <QStyleOption>

namespace kiv {

namespace {

const QString fusion = QStringLiteral("fusion");

/// How much lighter a checked button's colour is taken in a dark palette: enough that its fill
/// differs from an unchecked neighbour's as much as it does in the light palette.
constexpr int checkedLightening = 170;

bool isDark(const QPalette &palette)
{
    return palette.color(QPalette::Window).lightness() < 128;
}

template <typename Option> Option lightened(const Option &option)
{
    Option copy(option);
    copy.palette.setColor(QPalette::Button,
                          option.palette.color(QPalette::Button).lighter(checkedLightening));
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

void CheckedButtonStyle::drawPrimitive(PrimitiveElement element, const QStyleOption *option,
                                       QPainter *painter, const QWidget *widget) const
{
    // A tool button's panel is drawn as a push button's, so this one element covers both.
    if (element != PE_PanelButtonCommand || !(option->state & State_On) || !isDark(option->palette)) {
        QProxyStyle::drawPrimitive(element, option, painter, widget);
        return;
    }
    if (const auto *button = qstyleoption_cast<const QStyleOptionButton *>(option)) {
        const QStyleOptionButton copy = lightened(*button);
        QProxyStyle::drawPrimitive(element, &copy, painter, widget);
    } else if (const auto *tool = qstyleoption_cast<const QStyleOptionToolButton *>(option)) {
        const QStyleOptionToolButton copy = lightened(*tool);
        QProxyStyle::drawPrimitive(element, &copy, painter, widget);
    } else {
        const QStyleOption copy = lightened(*option);
        QProxyStyle::drawPrimitive(element, &copy, painter, widget);
    }
}

} // namespace kiv
