#pragma once

#include <memory>

#include <QObject>

class QSystemTrayIcon;

namespace kiv {

class AppModel;
class MainWindow;

/// The tray icon with its menu, shown while the desktop has a tray and the Settings window's
/// "Show KIV in the system tray" is on. Without it the window is the only way back, so turning it
/// off brings the window forward and closing the window then quits.
class TrayIcon final : public QObject
{
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(TrayIcon)
public:
    /// `trayAvailable` is whether the desktop runs a tray (QSystemTrayIcon::isSystemTrayAvailable()).
    TrayIcon(AppModel *model, MainWindow *window, bool trayAvailable, QObject *parent = nullptr);
    ~TrayIcon() override;

    /// The icon is in the tray now.
    bool isShown() const;

Q_SIGNALS:
    void quitRequested();

private:
    void follow();

    AppModel *m_model = nullptr;    // not owned; the app outlives it
    MainWindow *m_window = nullptr; // not owned
    std::unique_ptr<QSystemTrayIcon> m_icon;
};

} // namespace kiv
