#include "app/shell/TrayIcon.h"

#include <QCloseEvent>
#include <QPointer>
#include <QSystemTrayIcon>
#include <QTimer>

#include "app/model/AppViewState.h"
#include "app/shell/MainWindow.h"
#include "app/shell/TrayMenu.h"
#include "app/support/MessageBoxes.h"
#include "app/support/Symbols.h"
#include "app/support/TextLabels.h"
#include "platform/defaults/UserDefaults.h"

namespace kiv {

namespace {

const QString showKey = QStringLiteral("showMenuBar");

} // namespace

TrayIcon::TrayIcon(AppViewState *viewState, MainWindow *window, std::function<bool()> hasTray,
                   QObject *parent)
    : QObject(parent)
    , m_viewState(viewState)
    , m_window(window)
    , m_hasTray(std::move(hasTray))
    , m_look(new QTimer(this))
{
    connect(viewState, &AppViewState::preferenceChanged, this, [this](const QString &key) {
        if (key == showKey) {
            const bool wasShown = isShown();
            follow();
            if (wasShown && !isShown() && !m_window->isVisible()) {
                m_window->bringForward(); // the user took away the way back to a hidden window
            }
        }
    });
    // A panel started after the app (both autostarted), restarted or gone: the icon follows it.
    // Asking costs one round trip to the display, so a few seconds' lag is cheap enough.
    m_look->setInterval(lookInterval);
    connect(m_look, &QTimer::timeout, this, &TrayIcon::follow);
    m_look->start();
    window->installEventFilter(this);
    follow();
}

TrayIcon::~TrayIcon() = default;

bool TrayIcon::isShown() const
{
    return m_icon && m_icon->isVisible();
}

void TrayIcon::makeIcon()
{
    m_icon = std::make_unique<QSystemTrayIcon>(Symbols::icon(QStringLiteral("square.stack.3d.up")));
    auto *menu = new TrayMenu(m_window->trayMenuContext(), m_window);
    connect(menu, &TrayMenu::openWindowRequested, m_window, &MainWindow::bringForward);
    connect(menu, &TrayMenu::quitRequested, this, &TrayIcon::quitRequested);
    m_icon->setContextMenu(menu);
    m_icon->setToolTip(plainToolTip(menu->summary()));
    connect(menu, &TrayMenu::summaryChanged, m_icon.get(), &QSystemTrayIcon::setToolTip);
    connect(m_icon.get(), &QSystemTrayIcon::activated, m_window,
            [window = m_window](QSystemTrayIcon::ActivationReason reason) {
                if (reason == QSystemTrayIcon::Trigger) {
                    window->bringForward();
                }
            });
}

void TrayIcon::follow()
{
    const std::optional<QVariant> stored = m_viewState->preference(showKey);
    const bool wanted = !stored || UserDefaults::isBooleanTrue(*stored);
    const bool shown = wanted && m_hasTray();
    if (shown == isShown()) {
        return;
    }
    if (shown && !m_icon) {
        makeIcon();
    }
    m_icon->setVisible(shown);
}

bool TrayIcon::eventFilter(QObject *watched, QEvent *event)
{
    if (watched == m_window && event->type() == QEvent::Close) {
        follow(); // the tray may have come or gone since the last look
        if (!isShown() && !m_toldKeepsRunning) {
            event->ignore();
            askOnClose();
            return true;
        }
    }
    return QObject::eventFilter(watched, event);
}

void TrayIcon::askOnClose()
{
    if (m_asking) {
        return;
    }
    m_asking = true;
    const Confirmation question{
        .title = QStringLiteral("KIV Keeps Running"),
        .text = QStringLiteral("Your sites and services keep running while the window is closed. Open KIV "
                               "again to bring the window back, or quit KIV to stop them."),
        .confirm = QStringLiteral("Quit KIV"),
        .cancel = QStringLiteral("Keep Running"),
        .destructive = true,
    };
    MessageBoxes::confirm(m_window, question, [self = QPointer<TrayIcon>(this)](bool quit) {
        if (!self) {
            return;
        }
        self->m_asking = false;
        if (quit) {
            Q_EMIT self->quitRequested();
            return;
        }
        self->m_toldKeepsRunning = true;
        self->m_window->close();
    });
}

} // namespace kiv
