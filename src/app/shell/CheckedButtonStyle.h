#pragma once

#include <QProxyStyle>

namespace kiv {

/// The platform's Fusion style with checked buttons (the chosen segment of a picker, a toggle
/// that is on) that read as chosen at a glance. Fusion draws a checked button a tenth darker than
/// its neighbours, which is barely seen on a light button and lost on a dark one: here it is
/// filled with the palette's highlight and labelled in the highlight's text colour, as a
/// selection is.
///
/// The arrow of a tool bar's or the menu bar's extension button (shown only when their items do
/// not fit) is read when first drawn rather than when the bar is made: reading Fusion's picture
/// has Qt open every image format module to probe it, which the window otherwise never needs.
class CheckedButtonStyle final : public QProxyStyle
{
    Q_OBJECT
public:
    /// Makes it the app's style when the app draws with Fusion; any other style (a desktop's
    /// own) is left as it is.
    static void install();

    void drawComplexControl(ComplexControl control, const QStyleOptionComplex *option, QPainter *painter,
                            const QWidget *widget = nullptr) const override;
    void drawControl(ControlElement element, const QStyleOption *option, QPainter *painter,
                     const QWidget *widget = nullptr) const override;
    QIcon standardIcon(StandardPixmap standardIcon, const QStyleOption *option = nullptr,
                       const QWidget *widget = nullptr) const override;

private:
    explicit CheckedButtonStyle(const QString &key);
};

} // namespace kiv
