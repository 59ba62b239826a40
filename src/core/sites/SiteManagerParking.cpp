// Parked folders and the discovery of their projects.
#include "core/sites/SiteManager.h"

#include <chrono>
#include <map>

#include <QHash>
#include <QPointer>

#include <qcoro/qcorotimer.h>

#include "core/foundation/BackgroundWork.h"
#include "core/foundation/CanonicalPath.h"
#include "core/foundation/KIVError.h"
#include "core/foundation/KIVPaths.h"
#include "core/serving/SiteLaunchSupport.h"
#include "core/sites/ProjectFolderPolicy.h"

namespace kiv {

namespace {

/// Discovered projects are linked this many at a time, with the event loop free in between.
constexpr std::size_t linkBatchSize = 16;

/// Re-arms the folder watchers when a rescan ends, however it ends: a watcher is closed at its
/// folder's first change, and a rescan that failed or was dropped must not leave it closed.
class WatcherRearm
{
public:
    explicit WatcherRearm(SiteManager *manager, std::function<void()> rearm)
        : m_manager(manager)
        , m_rearm(std::move(rearm))
    {}
    WatcherRearm(const WatcherRearm &) = delete;
    WatcherRearm &operator=(const WatcherRearm &) = delete;
    ~WatcherRearm()
    {
        if (m_manager) {
            m_rearm();
        }
    }

private:
    QPointer<SiteManager> m_manager;
    std::function<void()> m_rearm;
};

} // namespace

QCoro::Task<> SiteManager::park(QString directory, CancellationToken cancel)
{
    coexistenceGuard();
    cancel.throwIfCancelled();
    settleFinishedSave();
    const QString folder = projectFolder(directory, ProjectFolderPolicy::Use::parkedFolder);
    if (!m_registry.parkedDirectories.contains(folder)) {
        requireSavable();
        // Every later change is undone before this one; the list is short.
        auto undo = [this, previous = m_registry.parkedDirectories] {
            m_registry.parkedDirectories = previous;
        };
        m_registry.parkedDirectories.append(folder);
        const bool saved = co_await saveInBackground(std::move(undo));
        if (!saved) {
            co_return;
        }
        Q_EMIT changed();
    }
    QCoro::Task<> rescan = rescanParkedInBackground(cancel);
    co_await std::move(rescan);
}

QCoro::Task<BackgroundDeleted<SiteDiscovery::WorkspaceSnapshot>>
SiteManager::scanInBackground(QStringList parked, std::vector<SiteDiscovery::LinkedFolder> sites,
                              CancellationToken cancel)
{
    // Named first: g++ 12 and co_await temporaries, see docs/DEVELOPING.md.
    auto scanning = [parked = std::move(parked), sites = std::move(sites), cancel]() mutable {
        BackgroundDeleted<SiteDiscovery::WorkspaceSnapshot> snapshot(
            new SiteDiscovery::WorkspaceSnapshot(SiteDiscovery::workspaceSnapshot(parked, sites, cancel)));
        snapshot->sites = std::move(sites);
        return snapshot;
    };
    co_return co_await runInBackground(std::move(scanning));
}

QCoro::Task<> SiteManager::rescanParkedInBackground(CancellationToken cancel)
{
    const QPointer<SiteManager> self(this);
    const WatcherRearm rearm(this, [this] { refreshDirectoryWatchers(); });
    const QUuid revision = QUuid::createUuid();
    const QStringList parked = m_registry.parkedDirectories;
    m_discoveryRevision = revision;
    cancelDiscovery();
    const CancellationToken scan = m_discoveryCancel;
    const CancellationToken::Registration forward = cancel.onCancel([scan] { scan.cancel(); });

    QCoro::Task<BackgroundDeleted<SiteDiscovery::WorkspaceSnapshot>> scanning =
        scanInBackground(parked, SiteDiscovery::linkedFolders(m_registry.sites), scan);
    const BackgroundDeleted<SiteDiscovery::WorkspaceSnapshot> snapshot = co_await std::move(scanning);
    if (!self) {
        co_return;
    }
    cancel.throwIfCancelled();
    if (isStale(revision, parked)) {
        co_return;
    }
    applyDiscoveryMetadata(*snapshot);
    QStringList warnings = snapshot->warnings;
    const std::vector<SiteDiscovery::ParkedProject> &projects = snapshot->projects;
    for (std::size_t start = 0; start < projects.size(); start += linkBatchSize) {
        cancel.throwIfCancelled();
        if (isStale(revision, parked)) {
            co_return;
        }
        const std::size_t end = std::min(projects.size(), start + linkBatchSize);
        QCoro::Task<QStringList> linking =
            linkDiscoveredProjects({projects.begin() + start, projects.begin() + end});
        warnings += co_await std::move(linking);
        if (!self) {
            co_return;
        }
        co_await QCoro::sleepFor(std::chrono::milliseconds(0));
        if (!self) {
            co_return;
        }
    }
    if (!isStale(revision, parked)) {
        finishDiscovery(warnings);
    }
}

bool SiteManager::isStale(const QUuid &revision, const QStringList &parked) const
{
    return m_discoveryRevision != revision || m_registry.parkedDirectories != parked;
}

void SiteManager::cancelDiscovery()
{
    m_discoveryCancel.cancel();
    m_discoveryCancel = CancellationToken();
}

bool SiteManager::isScannedRegistry(const SiteDiscovery::WorkspaceSnapshot &snapshot) const
{
    const std::vector<SiteDiscovery::LinkedFolder> &scanned = snapshot.sites;
    const std::vector<Site> &sites = m_registry.sites;
    if (scanned.size() != sites.size() || snapshot.sourceSitePaths.size() != sites.size()) {
        return false;
    }
    for (std::size_t index = 0; index < sites.size(); ++index) {
        if (scanned[index].id != sites[index].id || scanned[index].path != sites[index].path) {
            return false;
        }
    }
    return true;
}

void SiteManager::applyDiscoveryMetadata(SiteDiscovery::WorkspaceSnapshot &snapshot)
{
    if (!isScannedRegistry(snapshot)) {
        mergeDiscoveryMetadata(snapshot);
        return;
    }
    // No site was added, removed or moved while the scan ran: every site's paths and driver are
    // the scan's, so its maps are taken over whole. A rescan that found nothing new then costs
    // one comparison of the drivers and announces nothing.
    if (!m_projectPathsByFolder) {
        m_projectPathsByFolder.emplace();
    }
    m_projectPathsByFolder->swap(snapshot.pathsByFolder);
    m_resolvedSitePaths.swap(snapshot.resolvedSitePaths);
    swapDiscoveredDrivers(snapshot.driversByPath);
    m_watchedDirectories.swap(snapshot.watchedDirectories);
}

void SiteManager::mergeDiscoveryMetadata(SiteDiscovery::WorkspaceSnapshot &snapshot)
{
    // Looked up by id in hashes: registries hold thousands of sites, this runs on the main thread,
    // and an ordered map of ids compares slowly.
    QHash<QUuid, const QString *> scannedPaths;
    scannedPaths.reserve(static_cast<qsizetype>(snapshot.sourceSitePaths.size()));
    for (const auto &[id, path] : snapshot.sourceSitePaths) {
        scannedPaths.insert(id, &path);
    }
    QHash<QUuid, const QString *> pathsByID;
    pathsByID.reserve(static_cast<qsizetype>(m_registry.sites.size()));
    std::vector<const Site *> staleSites;
    for (const Site &site : m_registry.sites) {
        pathsByID.insert(site.id, &site.path);
        const QString *scanned = scannedPaths.value(site.id);
        if (scanned == nullptr || *scanned != site.path) {
            staleSites.push_back(&site);
        }
    }
    // Read before the drivers are replaced below.
    const std::map<QString, SiteDriver> &oldDrivers = m_discoveredDrivers;
    std::map<QString, std::set<QString>> oldMembers;
    if (m_projectPathsByFolder) {
        oldMembers = std::move(*m_projectPathsByFolder);
    }
    m_projectPathsByFolder = std::move(snapshot.pathsByFolder);

    // Gone, or looked at by the scan as it is now: then the scan's entry (below) or none, when the
    // scan found its path canonical.
    std::erase_if(m_resolvedSitePaths, [&](const auto &entry) {
        const QString *current = pathsByID.value(entry.first);
        const QString *scanned = scannedPaths.value(entry.first);
        return current == nullptr || (scanned != nullptr && *current == *scanned);
    });
    // Both maps are in id order: one walk merges the scan's paths in.
    auto at = m_resolvedSitePaths.begin();
    for (const auto &[id, resolved] : snapshot.resolvedSitePaths) {
        const QString *scanned = scannedPaths.value(id);
        const QString *current = pathsByID.value(id);
        if (scanned == nullptr || current == nullptr || *current != *scanned) {
            continue;
        }
        while (at != m_resolvedSitePaths.end() && at->first < id) {
            ++at;
        }
        if (at != m_resolvedSitePaths.end() && at->first == id) {
            at->second = resolved;
        } else {
            at = m_resolvedSitePaths.emplace_hint(at, id, resolved);
        }
        ++at;
    }

    // Sites added or moved while the scan ran keep what was known of them before.
    std::map<QString, SiteDriver> drivers = std::move(snapshot.driversByPath);
    for (const Site *site : staleSites) {
        const QString key = resolvedPath(*site);
        const auto oldDriver = oldDrivers.find(key);
        if (oldDriver != oldDrivers.end()) {
            drivers[key] = oldDriver->second;
        } else {
            drivers.erase(key);
        }
        for (const auto &[folder, members] : oldMembers) {
            if (members.contains(key)) {
                (*m_projectPathsByFolder)[folder].insert(key);
            }
        }
    }
    swapDiscoveredDrivers(drivers);
    m_watchedDirectories.swap(snapshot.watchedDirectories);
    // What was replaced goes with the snapshot, to be freed off the main thread.
    snapshot.driversByPath = std::move(drivers);
    snapshot.pathsByFolder = std::move(oldMembers);
}

QCoro::Task<QStringList>
SiteManager::linkDiscoveredProjects(std::vector<SiteDiscovery::ParkedProject> projects)
{
    QStringList warnings;
    settleFinishedSave();
    std::set<QString> known;
    for (const Site &site : m_registry.sites) {
        known.insert(site.path);
    }
    std::set<QUuid> linked;
    for (const SiteDiscovery::ParkedProject &project : projects) {
        const QString name = lastPathComponent(project.directory);
        if (m_registry.excludedPaths.contains(project.directory)) {
            continue;
        }
        if (project.inspection.configurationError) {
            warnings.append(name + QStringLiteral(": ") + *project.inspection.configurationError);
            continue;
        }
        if (known.contains(project.directory)) {
            continue;
        }
        try {
            const Site site = linkFolder(project.directory, std::nullopt, project.inspection, false);
            known.insert(site.path);
            linked.insert(site.id);
        } catch (const std::exception &error) {
            warnings.append(name + QStringLiteral(": ") + describeError(error));
        }
    }
    if (linked.empty()) {
        co_return warnings;
    }
    // Excluded folders are never linked here, so taking the new sites out by identifier undoes
    // the batch; nothing else changes the registry before this write settles.
    auto undo = [this, linked] {
        std::erase_if(m_registry.sites, [&linked](const Site &site) { return linked.contains(site.id); });
    };
    try {
        requireSavable();
    } catch (...) {
        undo();
        throw;
    }
    const bool saved = co_await saveInBackground(std::move(undo));
    if (saved) {
        Q_EMIT changed();
        Q_EMIT runningSitesChanged();
    }
    co_return warnings;
}

void SiteManager::finishDiscovery(const QStringList &warnings)
{
    refreshDirectoryWatchers();
    cancelIneligibleAutomaticStart();
    if (!warnings.isEmpty()) {
        const QString text = warnings.join(QLatin1Char('\n'));
        m_discoveryWarning = text;
        setLastError(text);
    } else {
        if (m_lastError == m_discoveryWarning) {
            setLastError(std::nullopt);
        }
        m_discoveryWarning.reset();
    }
    Q_EMIT automaticStartupNeeded();
}

QCoro::Task<> SiteManager::configureDefaultProjectFolderIfNeeded(QString folder, bool scanImmediately)
{
    coexistenceGuard();
    // Settled before the flag is read: a configuration whose write fails takes the flag back.
    settleFinishedSave();
    if (m_registry.defaultProjectFolderConfigured) {
        co_return;
    }
    if (m_damagedConfiguration) {
        throw KIVError(QStringLiteral(
            "Restore the preserved sites.json before configuring the default project folder."));
    }
    KIVPaths::ensureDirectory(standardizedPath(folder));
    const QString canonical = canonicalPath(folder);
    SiteLaunchSupport::validateDirectory(QUrl::fromLocalFile(canonical));
    ProjectFolderPolicy::validate(absolutePath(folder), KIVPaths::home(),
                                  ProjectFolderPolicy::Use::parkedFolder);
    requireSavable();
    // Every later change is undone before this one, and the flag was off to get
    // here, so the short list as it was and the flag off are what a failed write puts back.
    auto undo = [this, previous = m_registry.parkedDirectories] {
        m_registry.parkedDirectories = previous;
        m_registry.defaultProjectFolderConfigured = false;
    };
    if (!m_registry.parkedDirectories.contains(canonical)) {
        m_registry.parkedDirectories.append(canonical);
    }
    m_registry.defaultProjectFolderConfigured = true;
    const bool saved = co_await saveInBackground(std::move(undo));
    if (!saved) {
        co_return;
    }
    Q_EMIT changed();
    if (scanImmediately) {
        QCoro::Task<> rescan = rescanParkedInBackground();
        co_await std::move(rescan);
    }
}

QCoro::Task<> SiteManager::unparkInBackground(QString directory)
{
    settleFinishedSave();
    const QString folder = canonicalPath(directory);
    requireSavable();
    // Every later change is undone before this one, so the list as it was,
    // short as it is, is put back whole, the folder in its place.
    auto undo = [this, previous = m_registry.parkedDirectories] { m_registry.parkedDirectories = previous; };
    m_registry.parkedDirectories.removeAll(folder);
    const bool saved = co_await saveInBackground(std::move(undo));
    if (saved) {
        finishUnpark(folder);
    }
}

void SiteManager::finishUnpark(const QString &folder)
{
    Q_EMIT changed();
    m_discoveryRevision = QUuid::createUuid();
    cancelDiscovery();
    if (m_projectPathsByFolder) {
        m_projectPathsByFolder->erase(folder);
    }
    std::erase_if(m_watchedDirectories, [&folder](const QString &watched) {
        return watched == folder || parentPath(watched) == folder;
    });
    refreshDirectoryWatchers();
    cancelIneligibleAutomaticStart();
    Q_EMIT automaticStartupNeeded();
}

} // namespace kiv
