#pragma once

#include <functional>
#include <vector>

#include <QMenu>
#include <QStringList>

#include "app/support/Ref.h"

namespace kiv {

class AppSelection;
class ServiceManager;
class SiteManager;
struct ServiceInstance;
struct Site;

/// The status-bar (tray) menu: the running sites (each opens in the browser) and services, then
/// "Open KIV", "Stop All KIV Processes" and "Quit KIV". Rebuilt each time it opens and, while it
/// is open, each time what runs changes, so it shows what runs now.
class TrayMenu final : public QMenu
{
    Q_OBJECT
public:
    /// What the menu lists and does; the managers are not owned and outlive the menu.
    struct Context
    {
        Ref<SiteManager> sites;
        Ref<ServiceManager> services;
        Ref<AppSelection> selection;
        /// Opens a running site in the browser.
        std::function<void(const Site &site)> openSite;
        /// "Stop All KIV Processes", run in the background.
        std::function<void()> stopAll;
    };

    explicit TrayMenu(Context context, QWidget *parent = nullptr);

    void rebuild();
    /// The tray icon's tooltip: what runs now.
    QString summary() const;

Q_SIGNALS:
    /// What runs changed: the tooltip to show now.
    void summaryChanged(const QString &summary);
    void openWindowRequested();
    void quitRequested();

private:
    /// What the menu lists of the running sites and services, to tell whether it changed.
    QStringList listing() const;
    std::vector<Site> runningSites() const;
    std::vector<ServiceInstance> runningServices() const;

    Context m_context;
    QStringList m_listing;
};

} // namespace kiv
