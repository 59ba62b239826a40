#include "app/shell/WindowPlacement.h"

#include <algorithm>

#include <QGuiApplication>
#include <QRect>
#include <QScreen>
#include <QStringList>
#include <QWidget>

namespace kiv {

namespace {

const QString maximisedWord = QStringLiteral("maximized");

QRect fittedInto(QRect rect, const QRect &area)
{
    if (area.isEmpty()) {
        return rect;
    }
    rect.setSize(rect.size().boundedTo(area.size()));
    rect.moveLeft(std::clamp(rect.left(), area.left(), area.right() - rect.width() + 1));
    rect.moveTop(std::clamp(rect.top(), area.top(), area.bottom() - rect.height() + 1));
    return rect;
}

} // namespace

QString WindowPlacement::describe(const QWidget &window)
{
    const QRect normal =
        window.isMaximized() || window.isFullScreen() ? window.normalGeometry() : window.geometry();
    QStringList parts{QString::number(normal.x()), QString::number(normal.y()),
                      QString::number(normal.width()), QString::number(normal.height())};
    if (window.isMaximized()) {
        parts << maximisedWord;
    }
    return parts.join(QLatin1Char(','));
}

bool WindowPlacement::apply(QWidget &window, const QString &placement)
{
    const QStringList parts = placement.split(QLatin1Char(','));
    if (parts.size() < 4 || parts.size() > 5 || (parts.size() == 5 && parts[4] != maximisedWord)) {
        return false;
    }
    int numbers[4] = {};
    for (int index = 0; index < 4; ++index) {
        bool ok = false;
        numbers[index] = parts[index].toInt(&ok);
        if (!ok) {
            return false;
        }
    }
    QRect rect(numbers[0], numbers[1], numbers[2], numbers[3]);
    if (rect.width() <= 0 || rect.height() <= 0) {
        return false;
    }
    // A window stored on a screen unplugged since would open out of reach: it comes back on the
    // primary screen instead. A window stored on a bigger screen, or at a screen's edge, is fitted
    // to the screen it opens on, so none of it is out of reach.
    const QScreen *screen = QGuiApplication::screenAt(rect.topLeft());
    if (!screen) {
        screen = QGuiApplication::primaryScreen();
        if (screen) {
            rect.moveTopLeft(screen->availableGeometry().topLeft());
        }
    }
    if (screen) {
        rect = fittedInto(rect, screen->availableGeometry());
    }
    window.setGeometry(rect);
    if (parts.size() == 5) {
        window.setWindowState(window.windowState() | Qt::WindowMaximized);
    }
    return true;
}

} // namespace kiv
