// Watchers on the parked folders and their parents.
#include "core/sites/SiteManager.h"

#include "core/foundation/CanonicalPath.h"

namespace kiv {

void SiteManager::refreshDirectoryWatchers()
{
    if (!m_watchingEnabled) {
        return;
    }
    // Parents are watched too, so that moving, deleting or reconnecting a parked folder is seen.
    std::set<QString> desired = m_watchedDirectories;
    for (const QString &folder : m_registry.parkedDirectories) {
        desired.insert(folder);
        desired.insert(parentPath(folder));
    }
    for (const QString &watched : m_directoryWatcher.directories()) {
        if (!desired.contains(watched)) {
            m_directoryWatcher.removePath(watched);
        }
    }
    const QStringList current = m_directoryWatcher.directories();
    for (const QString &folder : desired) {
        // A folder that is missing or unreadable gets no watcher; the next refresh tries again.
        if (!current.contains(folder)) {
            m_directoryWatcher.addPath(folder);
        }
    }
}

void SiteManager::directoryChanged(const QString &folder)
{
    if (!m_watchingEnabled) {
        return;
    }
    // The folder's later changes are left to the rescan: its watcher returns when the rescan ends.
    m_directoryWatcher.removePath(folder);
    m_rescanCancel.cancel();
    m_rescanCancel = CancellationToken();
    m_rescanTimer.start();
}

QCoro::Task<> SiteManager::runDebouncedRescan(CancellationToken cancel)
{
    if (cancel.isCancelled() || !m_watchingEnabled) {
        co_return;
    }
    try {
        QCoro::Task<> rescan = rescanParkedInBackground(cancel);
        co_await std::move(rescan);
    } catch (const std::exception &) {
        // A rescan nobody waits for reports through the registry's last error, not here.
    }
}

void SiteManager::stopWatchingParkedFolders()
{
    m_watchingEnabled = false;
    m_discoveryRevision = QUuid::createUuid();
    cancelDiscovery();
    m_rescanTimer.stop();
    m_rescanCancel.cancel();
    const QStringList watched = m_directoryWatcher.directories();
    if (!watched.isEmpty()) {
        m_directoryWatcher.removePaths(watched);
    }
}

} // namespace kiv
