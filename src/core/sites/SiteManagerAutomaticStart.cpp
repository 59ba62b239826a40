// The automatic start of sites in parked folders.
#include "core/sites/SiteManager.h"

#include <algorithm>

#include <QPointer>

#include "core/foundation/CancellationError.h"
#include "core/foundation/CanonicalPath.h"
#include "core/foundation/KIVError.h"

namespace kiv {

namespace {

bool isStoppedOrUnknown(const std::map<QUuid, SiteState> &states, const QUuid &site)
{
    const auto found = states.find(site);
    return found == states.end() || found->second.phase() == SiteState::Phase::stopped;
}

} // namespace

std::set<QString> SiteManager::automaticProjectPaths() const
{
    std::set<QString> paths;
    if (!m_projectPathsByFolder) {
        return paths;
    }
    for (const QString &folder : m_registry.parkedDirectories) {
        if (m_registry.automaticStartupDisabledFolders.contains(folder)) {
            continue;
        }
        const auto members = m_projectPathsByFolder->find(folder);
        if (members != m_projectPathsByFolder->end()) {
            paths.insert(members->second.begin(), members->second.end());
        }
    }
    for (const QString &excluded : m_registry.excludedPaths) {
        paths.erase(excluded);
    }
    return paths;
}

bool SiteManager::automaticallyStartsSites(const QString &folder) const
{
    const QString canonical = canonicalPath(folder);
    return m_registry.parkedDirectories.contains(canonical) &&
           !m_registry.automaticStartupDisabledFolders.contains(canonical);
}

bool SiteManager::canStartAutomatically(const Site &site) const
{
    try {
        coexistenceGuard();
    } catch (const KIVError &) {
        return false;
    }
    if (m_manuallyStoppedSiteIDs.contains(site.id)) {
        return false;
    }
    const bool registered = std::any_of(m_registry.sites.begin(), m_registry.sites.end(),
                                        [&site](const Site &other) { return other.id == site.id; });
    return registered && automaticProjectPaths().contains(resolvedPath(site));
}

std::vector<Site> SiteManager::automaticStartCandidates() const
{
    const std::set<QString> paths = automaticProjectPaths();
    std::vector<Site> candidates;
    if (paths.empty()) {
        return candidates; // every rescan asks, and most registries have no parked project at all
    }
    for (const Site &site : m_registry.sites) {
        if (isStoppedOrUnknown(m_states, site.id) && !m_manuallyStoppedSiteIDs.contains(site.id) &&
            !m_automaticStartupAttemptedIDs.contains(site.id) && paths.contains(resolvedPath(site))) {
            candidates.push_back(site);
        }
    }
    return candidates;
}

QCoro::Task<> SiteManager::ensureDiscoveryForAutomaticStart()
{
    if (m_projectPathsByFolder) {
        co_return;
    }
    // The first start of the app may come before any discovery: scan now, off the main thread.
    const QPointer<SiteManager> self(this);
    const QStringList parked = m_registry.parkedDirectories;
    try {
        QCoro::Task<BackgroundDeleted<SiteDiscovery::WorkspaceSnapshot>> scanning =
            scanInBackground(parked, SiteDiscovery::linkedFolders(m_registry.sites), m_discoveryCancel);
        const BackgroundDeleted<SiteDiscovery::WorkspaceSnapshot> snapshot = co_await std::move(scanning);
        if (self && !m_projectPathsByFolder && m_registry.parkedDirectories == parked) {
            applyDiscoveryMetadata(*snapshot);
            refreshDirectoryWatchers();
        }
    } catch (const std::exception &) {
        // Without a scan no project is known, so nothing starts; the next discovery asks again.
    }
}

QCoro::Task<std::map<QUuid, QString>> SiteManager::startAutomatically(StartFunction start,
                                                                      CancellationToken cancel)
{
    std::map<QUuid, QString> failures;
    if (m_automaticStartupInProgress) {
        co_return failures;
    }
    const QPointer<SiteManager> self(this);
    m_automaticStartupInProgress = true;
    QCoro::Task<> discovery = ensureDiscoveryForAutomaticStart();
    co_await std::move(discovery);
    while (self && !cancel.isCancelled()) {
        const std::vector<Site> candidates = automaticStartCandidates();
        if (candidates.empty()) {
            break;
        }
        const Site site = candidates.front();
        m_automaticStartupAttemptedIDs.insert(site.id);
        m_automaticStartingSiteID = site.id;
        std::optional<QString> failure;
        try {
            QCoro::Task<> starting = start(site);
            co_await std::move(starting);
        } catch (const CancellationError &) {
            // Dropped, not failed: nothing to record.
        } catch (const std::exception &error) {
            failure = describeError(error);
        }
        if (!self) {
            co_return failures;
        }
        const SiteState::Phase phase = state(site).phase();
        if (failure && !cancel.isCancelled() && canStartAutomatically(site) &&
            phase != SiteState::Phase::running && phase != SiteState::Phase::starting) {
            setState(site.id, SiteState::failed(*failure));
            setLastError(*failure);
            failures.emplace(site.id, *failure);
        }
        m_automaticStartingSiteID.reset();
    }
    if (self) {
        m_automaticStartupInProgress = false;
        m_automaticStartingSiteID.reset();
    }
    co_return failures;
}

QCoro::Task<> SiteManager::setAutomaticallyStartsSitesInBackground(bool enabled, QString folder)
{
    // Settled first: a park that fails to save takes the folder back out.
    settleFinishedSave();
    const QString canonical = canonicalPath(folder);
    if (!m_registry.parkedDirectories.contains(canonical)) {
        throw KIVError(QStringLiteral("This project folder is no longer parked."));
    }
    requireSavable();
    const bool switched = enabled ? m_registry.automaticStartupDisabledFolders.erase(canonical) > 0
                                  : m_registry.automaticStartupDisabledFolders.insert(canonical).second;
    // Every later change is undone before this one, so only this switch is put back.
    auto undo = [this, enabled, switched, canonical] {
        if (!switched) {
            return;
        }
        if (enabled) {
            m_registry.automaticStartupDisabledFolders.insert(canonical);
        } else {
            m_registry.automaticStartupDisabledFolders.erase(canonical);
        }
    };
    const bool saved = co_await saveInBackground(std::move(undo));
    if (saved) {
        finishAutomaticStartSwitch(enabled, switched);
    }
}

void SiteManager::finishAutomaticStartSwitch(bool enabled, bool switched)
{
    if (switched) {
        Q_EMIT changed();
    }
    if (enabled && !m_automaticStartupAttemptedIDs.empty()) {
        // The path the candidates are chosen by, which the scan resolved: no file-system call per
        // site on the main thread, and thousands of sites may be registered.
        const std::set<QString> paths = automaticProjectPaths();
        for (const Site &site : m_registry.sites) {
            if (isStoppedOrUnknown(m_states, site.id) && paths.contains(resolvedPath(site))) {
                m_automaticStartupAttemptedIDs.erase(site.id);
            }
        }
    }
    cancelIneligibleAutomaticStart();
    Q_EMIT automaticStartupNeeded();
}

void SiteManager::cancelIneligibleAutomaticStart()
{
    if (!m_automaticStartingSiteID) {
        return;
    }
    const auto site =
        std::find_if(m_registry.sites.begin(), m_registry.sites.end(),
                     [this](const Site &candidate) { return candidate.id == *m_automaticStartingSiteID; });
    if (site == m_registry.sites.end() || canStartAutomatically(*site) ||
        state(*site).phase() != SiteState::Phase::starting) {
        return;
    }
    const Site stopped = *site;
    stopProcesses(stopped, false, true);
}

} // namespace kiv
