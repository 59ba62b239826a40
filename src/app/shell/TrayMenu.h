#pragma once

#include <QMenu>

namespace kiv {

class AppModel;

/// The status-bar (tray) menu: the running sites (each opens in the browser) and services, then
/// "Open KIV", "Stop All KIV Processes" and "Quit KIV". Rebuilt each time it opens, so it shows
/// what runs at that moment.
class TrayMenu final : public QMenu
{
    Q_OBJECT
public:
    explicit TrayMenu(AppModel *model, QWidget *parent = nullptr);

    void rebuild();
    /// The tray icon's tooltip: what runs now.
    QString summary() const;

Q_SIGNALS:
    /// What runs changed: the tooltip to show now.
    void summaryChanged(const QString &summary);
    void openWindowRequested();
    void quitRequested();

private:
    AppModel *m_model = nullptr; // not owned
};

} // namespace kiv
