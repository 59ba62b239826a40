// Stopping sites: everything a site runs is detached and told to stop at once; the slow part
// happens in background stops that `waitForProcessCleanup` waits for.
#include "core/sites/SiteManager.h"

#include <QDir>

#include "core/foundation/FolderRemoval.h"
#include "core/serving/OwnedProcessRecord.h"
#include "core/serving/PendingCleanups.h"
#include "core/serving/SiteFolderWatch.h"
#include "core/serving/SiteLaunchSupport.h"
#include "core/serving/SiteOwnedProcess.h"
#include "core/serving/SiteStaticServer.h"

namespace kiv {

namespace {

/// Removals of stopped PHP sites' workspaces; never destroyed, as stops may outlive managers.
PendingCleanups &pendingPHPCleanup()
{
    static auto *cleanups = new PendingCleanups;
    return *cleanups;
}

QCoro::Task<> removeWorkspaceWhenStopped(QString workspace)
{
    // Any owned process may still use the sockets in there until its stop has finished.
    co_await SiteOwnedProcess::waitForPendingStops();
    removeFolderTree(workspace);
}

} // namespace

void SiteManager::stop(const Site &site, bool manually)
{
    stopProcesses(site, manually, true);
}

void SiteManager::stopAll()
{
    const std::vector<Site> sites = m_registry.sites;
    const ChangeBatch batch(*this);
    for (const Site &site : sites) {
        stopProcesses(site, true, true);
    }
}

QCoro::Task<> SiteManager::waitForProcessCleanup()
{
    co_await SiteLaunchSupport::waitForProcessCleanup(&pendingPHPCleanup());
}

namespace {

/// The notes folders of every site that has one, registered or not.
QStringList siteNoteFolders(const DataRoot &root)
{
    QStringList folders;
    const QString sites = root.siteFolders();
    for (const QString &name : QDir(sites).entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        const QUuid site = QUuid::fromString(name);
        if (!site.isNull() && root.siteFolder(site) == sites + QLatin1Char('/') + name) {
            folders << root.siteProcesses(site);
        }
    }
    return folders;
}

} // namespace

QCoro::Task<std::size_t> SiteManager::stopLeftoversOfEarlierRuns()
{
    std::size_t stopped = 0;
    for (const QString &folder : siteNoteFolders(m_context.root)) {
        QCoro::Task<std::size_t> stopping = OwnedProcessRecord::stopLeftovers(folder);
        stopped += co_await std::move(stopping);
    }
    co_return stopped;
}

std::vector<pid_t> SiteManager::runningNotedProcesses() const
{
    std::vector<pid_t> running;
    for (const QString &folder : siteNoteFolders(m_context.root)) {
        const std::vector<pid_t> found = OwnedProcessRecord::runningLeftovers(folder);
        running.insert(running.end(), found.begin(), found.end());
    }
    return running;
}

void SiteManager::stopProcesses(const Site &site, bool manually, bool notifyDependents)
{
    m_stopRevisions[site.id] = QUuid::createUuid();
    if (manually) {
        m_manuallyStoppedSiteIDs.insert(site.id);
    }
    if (notifyDependents) {
        Q_EMIT siteStopped(site);
    }
    // From here no exit report, failure report or probe of the stopped instance changes anything.
    m_generations.erase(site.id);
    m_breakpointMonitors.erase(site.id);
    m_debugRelays.erase(site.id);
    if (m_breakpointSnapshots.erase(site.id) > 0) {
        announceChanged();
    }
    removeProcess(m_phpDebugServers, site.id);
    removeProcess(m_phpWebServers, site.id);
    removeProcess(m_processes, site.id);
    removeProcess(m_proxies, site.id);
    if (const auto workspace = m_phpWorkspaces.find(site.id); workspace != m_phpWorkspaces.end()) {
        pendingPHPCleanup().track(removeWorkspaceWhenStopped(workspace->second));
        m_phpWorkspaces.erase(workspace);
    }
    if (const auto watch = m_folderWatches.find(site.id); watch != m_folderWatches.end()) {
        // Later: the watch may be reporting the very change that stops the site.
        watch->second->deleteLater();
        m_folderWatches.erase(watch);
    }
    if (const auto server = m_servers.find(site.id); server != m_servers.end()) {
        SiteStaticServer *stopped = server->second;
        m_servers.erase(server);
        m_acceptedHosts.erase(site.id);
        stopped->stop();
        stopped->deleteLater();
    }
    setState(site.id, SiteState::stopped());
    announceRunningSites();
}

} // namespace kiv
