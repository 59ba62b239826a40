#include "app/shell/TrayIcon.h"

#include <QApplication>
#include <QSystemTrayIcon>

#include "app/model/AppModel.h"
#include "app/shell/MainWindow.h"
#include "app/shell/TrayMenu.h"
#include "app/support/Symbols.h"
#include "platform/defaults/UserDefaults.h"

namespace kiv {

namespace {

const QString showKey = QStringLiteral("showMenuBar");

} // namespace

TrayIcon::TrayIcon(AppModel *model, MainWindow *window, bool trayAvailable, QObject *parent)
    : QObject(parent)
    , m_model(model)
    , m_window(window)
{
    if (trayAvailable) {
        m_icon = std::make_unique<QSystemTrayIcon>(Symbols::icon(QStringLiteral("square.stack.3d.up")));
        auto *menu = new TrayMenu(model, window);
        connect(menu, &TrayMenu::openWindowRequested, window, &MainWindow::bringForward);
        connect(menu, &TrayMenu::quitRequested, this, &TrayIcon::quitRequested);
        m_icon->setContextMenu(menu);
        m_icon->setToolTip(menu->summary());
        connect(menu, &TrayMenu::summaryChanged, m_icon.get(), &QSystemTrayIcon::setToolTip);
        connect(m_icon.get(), &QSystemTrayIcon::activated, window,
                [window](QSystemTrayIcon::ActivationReason reason) {
                    if (reason == QSystemTrayIcon::Trigger) {
                        window->bringForward();
                    }
                });
    }
    connect(&model->viewState(), &AppViewState::preferenceChanged, this, [this](const QString &key) {
        if (key == showKey) {
            follow();
        }
    });
    // Without the icon the window is the only way back: closing it quits the app.
    connect(qApp, &QApplication::lastWindowClosed, this, [this] {
        if (!isShown()) {
            Q_EMIT quitRequested();
        }
    });
    follow();
}

TrayIcon::~TrayIcon() = default;

bool TrayIcon::isShown() const
{
    return m_icon && m_icon->isVisible();
}

void TrayIcon::follow()
{
    if (!m_icon) {
        return;
    }
    const std::optional<QVariant> stored = m_model->viewState().preference(showKey);
    const bool wanted = !stored || UserDefaults::isBooleanTrue(*stored);
    if (wanted == m_icon->isVisible()) {
        return;
    }
    m_icon->setVisible(wanted);
    if (!wanted && !m_window->isVisible()) {
        m_window->bringForward(); // the tray was the only way back to a hidden window
    }
}

} // namespace kiv
