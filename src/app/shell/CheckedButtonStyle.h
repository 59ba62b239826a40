#pragma once

#include <QProxyStyle>

namespace kiv {

/// The platform's Fusion style with checked buttons that stay visible in a dark palette. Fusion
/// draws a checked button (the chosen segment of a picker, an open disclosure) a tenth darker
/// than its neighbours, which reads on a light button and is lost on a dark one: there it is
/// drawn from a lighter button colour instead.
class CheckedButtonStyle final : public QProxyStyle
{
    Q_OBJECT
public:
    /// Makes it the app's style when the app draws with Fusion; any other style (a desktop's
    /// own) is left as it is.
    static void install();

    void drawPrimitive(PrimitiveElement element, const QStyleOption *option, QPainter *painter,
                       const QWidget *widget = nullptr) const override;

private:
    explicit CheckedButtonStyle(const QString &key);
};

} // namespace kiv
