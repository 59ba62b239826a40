#pragma once

#include <functional>
#include <map>
#include <optional>
#include <set>
#include <vector>

#include <QFileSystemWatcher>
#include <QObject>
#include <QStringList>
#include <QTimer>
#include <QUuid>

#include <qcoro/qcorotask.h>

#include "core/foundation/CancellationToken.h"
#include "core/foundation/DataRoot.h"
#include "core/sites/Site.h"
#include "core/sites/SiteDiscovery.h"
#include "core/sites/SiteMigration.h"
#include "core/sites/SiteRegistryDocument.h"
#include "core/sites/SiteServingRules.h"

namespace kiv {

/// The site registry: owns `sites.json` in the data root and is its only writer, links folders
/// and proxy sites, parks folders of projects and watches them, and decides which sites start
/// automatically. Lives on the main thread; folder scans run on pool threads.
///
/// Every change of persisted state is made in memory, then the whole file is saved; when the
/// save fails the change is undone and the error thrown, so memory and file always agree.
/// `changed()` follows every change of the published state (sites, parked folders, run states,
/// last error, the automatic-start switches, discovered drivers).
class SiteManager final : public QObject
{
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(SiteManager)

public:
    /// Starts one site for the automatic start and returns once it runs. Throws CancellationError
    /// when the attempt was dropped rather than failed.
    using StartFunction = std::function<QCoro::Task<>(Site site)>;
    /// Imports a certificate and key for a site and turns HTTPS on for it.
    using CertificateImport = std::function<QCoro::Task<>(Site site, QString certificate, QString key)>;

    struct Context
    {
        DataRoot root;
        SiteServingRules serving;
        /// Empty: projects carry no manifest.
        ProjectManifestReader projectManifest;
        /// Empty: imports cannot bring certificates over.
        CertificateImport importCertificate;
    };

    /// Loads `sites.json`. An unreadable file is left untouched and every later save refused
    /// (`lastError()` says so); a missing one is an empty registry.
    explicit SiteManager(Context context, QObject *parent = nullptr);
    ~SiteManager() override;

    const DataRoot &root() const { return m_context.root; }
    const std::vector<Site> &sites() const { return m_registry.sites; }
    /// Canonical folder paths, in the order they were parked.
    const QStringList &parkedDirectories() const { return m_registry.parkedDirectories; }
    const std::map<QUuid, SiteState> &states() const { return m_states; }
    const std::optional<QString> &lastError() const { return m_lastError; }
    const std::set<QString> &automaticStartupDisabledFolders() const
    {
        return m_registry.automaticStartupDisabledFolders;
    }
    /// The last known driver of each canonical project folder.
    const std::map<QString, SiteDriver> &discoveredDrivers() const { return m_discoveredDrivers; }
    /// Folders the user removed; discovery never links them again.
    const std::set<QString> &excludedPaths() const { return m_registry.excludedPaths; }
    /// Projects found in each parked folder; none until a discovery was applied.
    const std::optional<std::map<QString, std::set<QString>>> &projectPathsByFolder() const
    {
        return m_projectPathsByFolder;
    }
    const std::map<QUuid, QString> &resolvedSitePaths() const { return m_resolvedSitePaths; }
    /// Folders that have a watcher now.
    QStringList watchedFolders() const;

    /// The entry of `states()`, stopped when there is none.
    SiteState state(const Site &site) const;
    /// The site's stop revision, made on first use; every stop renews it.
    QUuid stopRevision(const Site &site);
    int runningCount() const;
    QString logPath(const Site &site) const;
    QString profileDirectory(const Site &site) const;
    /// The cached driver of the site's folder; none for Node.js and proxy sites. Reads no disk.
    std::optional<SiteDriver> driver(const Site &site) const;
    QString frameworkLabel(const Site &site) const;

    /// Links a project folder, or returns the site it already is. `name` defaults to the folder's.
    Site link(const QString &directory, const std::optional<QString> &name = std::nullopt);
    /// Adds a site that forwards to a loopback development server.
    Site linkProxy(const QString &name, const QString &target);
    /// Replaces a stopped site's settings (same `id`).
    void update(const Site &site);
    /// Removes a site, remembers its folder as excluded and stops whatever runs for it.
    void unlink(const Site &given);
    void toggleFavorite(const Site &site);

    /// Parks a folder and scans the parked folders.
    QCoro::Task<> park(QString directory, CancellationToken cancel = {});
    /// Scans every parked folder on a pool thread and applies the result unless a newer scan or
    /// a change of the parked folders made it stale. Throws CancellationError when cancelled.
    QCoro::Task<> rescanParkedInBackground(CancellationToken cancel = {});
    /// Parks the default projects folder once in the life of the registry (creating it).
    QCoro::Task<> configureDefaultProjectFolderIfNeeded(QString folder, bool scanImmediately);
    /// Forgets a parked folder; its sites stay.
    void unpark(const QString &directory);
    /// Ends folder watching for good (the app is shutting down).
    void stopWatchingParkedFolders();

    bool automaticallyStartsSites(const QString &folder) const;
    void setAutomaticallyStartsSites(bool enabled, const QString &folder);
    /// The sites the next automatic start would start, in registry order.
    std::vector<Site> automaticStartCandidates() const;
    bool canStartAutomatically(const Site &site) const;
    /// Starts the candidates one at a time until none is left; returns the failures by site.
    /// A call while a run is active returns an empty map at once.
    QCoro::Task<std::map<QUuid, QString>> startAutomatically(StartFunction start,
                                                             CancellationToken cancel = {});

    /// Links the chosen candidates of another tool, all or none, each stopped by hand afterwards,
    /// with their aliases and certificates when asked. Returns one site per candidate.
    QCoro::Task<std::vector<Site>>
    importCandidatesWithSettings(std::vector<SiteMigrationCandidate> candidates, bool includeAliases,
                                 bool includeCertificates, CancellationToken cancel = {});
    /// Links and pins only; the first error ends it and keeps what was linked before.
    std::vector<Site> importCandidates(const std::vector<SiteMigrationCandidate> &candidates);

    /// Marks a site stopped: its stop revision is renewed, and with
    /// `manually` the automatic start leaves it alone until it is started by hand.
    void stopProcesses(const Site &site, bool manually, bool notifyDependents);

Q_SIGNALS:
    /// The published state changed.
    void changed();
    /// A site was linked, updated, started or stopped: routing should follow.
    void runningSitesChanged();
    /// A site's processes were stopped and its dependents are to be told.
    void siteStopped(const kiv::Site &site);
    /// New sites may be eligible for the automatic start.
    void automaticStartupNeeded();

private:
    // Registry file.
    void load();
    void save();

    // Linking.
    Site linkFolder(const QString &directory, const std::optional<QString> &name,
                    const std::optional<SiteDiscovery::Inspection> &inspection, bool saveImmediately);
    std::int64_t availablePort() const;
    void validate(const Site &site) const;
    void validateDirectory(const QString &path) const;
    void rememberProject(const Site &site, const QString &folder,
                         const SiteDiscovery::Inspection &inspection);

    // Parking and discovery.
    QString registerParkedDirectory(const QString &directory);
    bool isStale(const QUuid &revision, const QStringList &parked) const;
    void applyDiscoveryMetadata(const SiteDiscovery::WorkspaceSnapshot &snapshot);
    void linkDiscoveredProjects(const std::vector<SiteDiscovery::ParkedProject> &projects,
                                QStringList &warnings);
    void finishDiscovery(const QStringList &warnings);
    void cancelDiscovery();

    // Watchers.
    void refreshDirectoryWatchers();
    void directoryChanged(const QString &folder);
    QCoro::Task<> runDebouncedRescan(CancellationToken cancel);

    // Automatic start.
    std::set<QString> automaticProjectPaths() const;
    QString eligibilityPath(const Site &site) const;
    QCoro::Task<> ensureDiscoveryForAutomaticStart();
    void cancelIneligibleAutomaticStart();

    void coexistenceGuard() const;
    void setLastError(std::optional<QString> error);
    void setState(const QUuid &site, SiteState state);
    void setDiscoveredDrivers(std::map<QString, SiteDriver> drivers);

    Context m_context;

    /// Everything `sites.json` holds, as it is saved.
    SiteRegistryDocument m_registry;
    bool m_damagedConfiguration = false;

    std::map<QUuid, SiteState> m_states;
    std::optional<QString> m_lastError;
    std::map<QString, SiteDriver> m_discoveredDrivers;
    std::optional<std::map<QString, std::set<QString>>> m_projectPathsByFolder;
    std::map<QUuid, QString> m_resolvedSitePaths;
    std::optional<QString> m_discoveryWarning;

    QUuid m_discoveryRevision = QUuid::createUuid();
    /// Cancels the scan in flight; replaced by every new scan.
    CancellationToken m_discoveryCancel;

    std::set<QString> m_watchedDirectories;
    bool m_watchingEnabled = true;
    QFileSystemWatcher m_directoryWatcher;
    /// The quiet period after a folder changed; the rescan follows when it runs out.
    QTimer m_rescanTimer;
    /// Cancels the pending or running debounced rescan.
    CancellationToken m_rescanCancel;

    std::set<QUuid> m_manuallyStoppedSiteIDs;
    std::map<QUuid, QUuid> m_stopRevisions;
    std::set<QUuid> m_automaticStartupAttemptedIDs;
    bool m_automaticStartupInProgress = false;
    std::optional<QUuid> m_automaticStartingSiteID;
};

} // namespace kiv
