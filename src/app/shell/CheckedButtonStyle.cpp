#include "app/shell/CheckedButtonStyle.h"

#include <optional>

#include <QApplication>
#include <QColor>
#include <QIconEngine>
#include <QPainter>
#include <QPalette>
#include <QPointer>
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

/// One of a style's own icons, read from the style when it is first drawn or measured.
class DeferredStyleIcon final : public QIconEngine
{
public:
    /// `direction`: the asking widget's, which picks the arrow's; none: the application's then.
    DeferredStyleIcon(QStyle *style, QStyle::StandardPixmap which,
                      std::optional<Qt::LayoutDirection> direction)
        : m_style(style)
        , m_which(which)
        , m_direction(direction)
    {}

    void paint(QPainter *painter, const QRect &rect, QIcon::Mode mode, QIcon::State state) override
    {
        icon().paint(painter, rect, Qt::AlignCenter, mode, state);
    }
    QPixmap pixmap(const QSize &size, QIcon::Mode mode, QIcon::State state) override
    {
        return icon().pixmap(size, mode, state);
    }
    QPixmap scaledPixmap(const QSize &size, QIcon::Mode mode, QIcon::State state, qreal scale) override
    {
        return icon().pixmap(size, scale, mode, state);
    }
    QSize actualSize(const QSize &size, QIcon::Mode mode, QIcon::State state) override
    {
        return icon().actualSize(size, mode, state);
    }
    QList<QSize> availableSizes(QIcon::Mode mode, QIcon::State state) override
    {
        return icon().availableSizes(mode, state);
    }
    /// Known without reading it: the style has a picture for each extension arrow.
    bool isNull() override { return false; }
    QString key() const override { return QStringLiteral("kiv.deferredStyleIcon"); }
    QIconEngine *clone() const override
    {
        auto *copy = new DeferredStyleIcon(m_style, m_which, m_direction);
        copy->m_icon = m_icon;
        return copy;
    }

private:
    const QIcon &icon()
    {
        if (!m_icon) {
            QStyleOption option;
            if (m_direction) {
                option.direction = *m_direction;
            }
            m_icon = m_style ? m_style->standardIcon(m_which, m_direction ? &option : nullptr) : QIcon();
        }
        return *m_icon;
    }

    QPointer<QStyle> m_style;
    QStyle::StandardPixmap m_which;
    std::optional<Qt::LayoutDirection> m_direction;
    std::optional<QIcon> m_icon;
};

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

QIcon CheckedButtonStyle::standardIcon(StandardPixmap standardIcon, const QStyleOption *option,
                                       const QWidget *widget) const
{
    if (standardIcon == SP_ToolBarHorizontalExtensionButton ||
        standardIcon == SP_ToolBarVerticalExtensionButton) {
        // Of the asking widget the base style takes only the layout direction, for these two.
        return QIcon(new DeferredStyleIcon(
            baseStyle(), standardIcon, option != nullptr ? std::optional(option->direction) : std::nullopt));
    }
    return QProxyStyle::standardIcon(standardIcon, option, widget);
}

} // namespace kiv
