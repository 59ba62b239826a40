#include "app/shell/TrayMenu.h"

#include <QAction>
#include <QIcon>

#include "app/model/AppSelection.h"
#include "app/support/Symbols.h"
#include "core/services/registry/ServiceManager.h"
#include "core/sites/SiteManager.h"
#include "core/software/ServiceKind.h"

namespace kiv {

TrayMenu::TrayMenu(Context context, QWidget *parent)
    : QMenu(parent)
    , m_context(std::move(context))
{
    setObjectName(QStringLiteral("trayMenu"));
    connect(this, &QMenu::aboutToShow, this, &TrayMenu::rebuild);
    const auto announce = [this] {
        Q_EMIT summaryChanged(summary());
        // An open menu follows too, rebuilt only when what it lists changed.
        if (isVisible() && listing() != m_listing) {
            rebuild();
        }
    };
    connect(m_context.sites, &SiteManager::runningSitesChanged, this, announce);
    connect(m_context.services, &ServiceManager::changed, this, announce);
    rebuild();
}

std::vector<Site> TrayMenu::runningSites() const
{
    std::vector<Site> running;
    const SiteManager &sites = *m_context.sites;
    for (const Site &site : sites.sites()) {
        if (sites.state(site).isRunning()) {
            running.push_back(site);
        }
    }
    return running;
}

std::vector<ServiceInstance> TrayMenu::runningServices() const
{
    std::vector<ServiceInstance> running;
    const ServiceManager &services = *m_context.services;
    for (const ServiceInstance &instance : services.instances()) {
        if (services.status(instance.id).isRunning()) {
            running.push_back(instance);
        }
    }
    return running;
}

QStringList TrayMenu::listing() const
{
    QStringList entries;
    for (const Site &site : runningSites()) {
        entries << site.id.toString() + site.name + site.localURL() + symbol(site.kind);
    }
    for (const ServiceInstance &instance : runningServices()) {
        entries << instance.id.toString() + instance.name + kiv::title(instance.kind) +
                       QString::number(instance.port);
    }
    return entries;
}

void TrayMenu::rebuild()
{
    m_listing = listing();
    clear();
    addSection(QStringLiteral("Running Sites"));
    const std::vector<Site> sites = runningSites();
    for (const Site &site : sites) {
        const QString address = site.localURL();
        QAction *open =
            addAction(Symbols::icon(symbol(site.kind)), site.name + QStringLiteral("  ") + address);
        open->setObjectName(QStringLiteral("traySite"));
        open->setToolTip(QStringLiteral("Open in Browser"));
        connect(open, &QAction::triggered, this, [this, site] { m_context.openSite(site); });
    }
    if (sites.empty()) {
        addAction(QStringLiteral("No sites running"))->setEnabled(false);
    }
    addSection(QStringLiteral("Running Services"));
    const std::vector<ServiceInstance> services = runningServices();
    for (const ServiceInstance &instance : services) {
        QAction *service = addAction(
            Symbols::icon(QStringLiteral("server.rack")),
            QStringLiteral("%1  %2 · %3").arg(instance.name, kiv::title(instance.kind)).arg(instance.port));
        service->setObjectName(QStringLiteral("trayService"));
        service->setEnabled(false);
    }
    if (services.empty()) {
        addAction(QStringLiteral("No services running"))->setEnabled(false);
    }
    addSeparator();
    QAction *openWindow = addAction(QStringLiteral("Open KIV"), this, &TrayMenu::openWindowRequested);
    openWindow->setObjectName(QStringLiteral("trayOpen"));
    QAction *stopAll =
        addAction(Symbols::icon(QStringLiteral("stop.fill")), QStringLiteral("Stop All KIV Processes"));
    stopAll->setObjectName(QStringLiteral("trayStopAll"));
    connect(stopAll, &QAction::triggered, this, [this] { m_context.stopAll(); });
    addSeparator();
    QAction *quit = addAction(QStringLiteral("Quit KIV"), this, &TrayMenu::quitRequested);
    quit->setObjectName(QStringLiteral("trayQuit"));
}

QString TrayMenu::summary() const
{
    const int sites = m_context.selection->runningSiteCount();
    const int services = m_context.selection->runningServiceCount();
    if (sites == 0 && services == 0) {
        return QStringLiteral("KIV · nothing running");
    }
    return QStringLiteral("KIV · %1 %2, %3 %4 running")
        .arg(sites)
        .arg(sites == 1 ? QStringLiteral("site") : QStringLiteral("sites"))
        .arg(services)
        .arg(services == 1 ? QStringLiteral("service") : QStringLiteral("services"));
}

} // namespace kiv
