#pragma once

#include <functional>
#include <memory>

#include <QObject>

class QSystemTrayIcon;
class QTimer;

namespace kiv {

class AppViewState;
class MainWindow;

/// The tray icon with its menu, shown while the desktop has a tray and the Settings window's
/// "Show KIV in the system tray" is on. The tray is looked for again every few seconds, so an
/// app started before the desktop's panel gets its icon once the panel is up.
///
/// Closing the window never quits: the sites and services keep running, and a second launch
/// brings the window back. Without an icon to come back through, the first close of a run says
/// so and offers to quit instead.
class TrayIcon final : public QObject
{
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(TrayIcon)
public:
    /// `hasTray` says whether the desktop runs a tray now (QSystemTrayIcon::isSystemTrayAvailable
    /// in the app); it is asked again on every look. The menu is the window's (`trayMenuContext`).
    TrayIcon(AppViewState *viewState, MainWindow *window, std::function<bool()> hasTray,
             QObject *parent = nullptr);
    ~TrayIcon() override;

    /// The icon is in the tray now.
    bool isShown() const;
    /// How often the tray is looked for.
    static constexpr int lookInterval = 3000;

Q_SIGNALS:
    void quitRequested();

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    void follow();
    void makeIcon();
    void askOnClose();

    AppViewState *m_viewState = nullptr; // not owned; the app outlives it
    MainWindow *m_window = nullptr;      // not owned
    std::function<bool()> m_hasTray;
    std::unique_ptr<QSystemTrayIcon> m_icon;
    QTimer *m_look = nullptr;
    bool m_toldKeepsRunning = false;
    bool m_asking = false;
};

} // namespace kiv
