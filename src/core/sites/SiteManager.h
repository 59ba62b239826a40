#pragma once

#include <sys/types.h>

#include <cstddef>
#include <functional>
#include <map>
#include <memory>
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
#include "core/foundation/DeleteInBackground.h"
#include "core/foundation/EnvironmentMap.h"
#include "core/serving/SiteFolderWatch.h"
#include "core/sites/ProjectFolderPolicy.h"
#include "core/sites/Site.h"
#include "core/sites/SiteCertificates.h"
#include "core/sites/SiteDiscovery.h"
#include "core/sites/SiteMigration.h"
#include "core/sites/SitePHPLaunch.h"
#include "core/sites/SitePHPSupport.h"
#include "core/sites/SitePortRanges.h"
#include "core/sites/SiteRegistryDocument.h"
#include "core/sites/SiteServingRules.h"

namespace kiv {

class SiteRegistryWrite;

class PendingCleanups;
class ProgramCheckMemory;
class SiteOwnedProcess;
class SiteAcceptedHosts;
class SiteStaticServer;

/// How one start is asked for, besides the site.
struct SiteStartOptions
{
    /// The PHP command-line program of a PHP or Laravel site; none: "php" on the search path.
    std::optional<QString> phpExecutable;
    /// The Node.js program of a Node.js site; none: "node" on the search path.
    std::optional<QString> nodeExecutable;
    /// Extra PHP options; only allow-listed "-d" settings are accepted (SitePHPArguments).
    QStringList phpArguments;
    /// Extra variables for PHP and Node.js sites.
    EnvironmentMap environment;
    /// True for the automatic start of parked sites.
    bool automatically = false;
    /// The stop revision the caller read before deciding to start; a stop since drops the start.
    std::optional<QUuid> expectedStopRevision;
};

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
    /// Asks the user's trust store to trust the local certificate authority under a data root.
    using AuthorityTrust = std::function<QCoro::Task<>(DataRoot root, CancellationToken cancel)>;

    struct Context
    {
        DataRoot root;
        SiteServingRules serving;
        /// Empty: projects carry no manifest.
        ProjectManifestReader projectManifest;
        /// What PHP and Laravel sites are started with; without it they refuse to start.
        SitePHPSupport php;
        /// Empty: the local authority cannot be trusted from here.
        AuthorityTrust trustAuthority;
        /// The app's are the standard ones; a test gives each data root ranges of its own, so
        /// that the sites of tests running side by side never pick the same free port.
        SitePortRanges ports = SitePortRanges::standard();
    };

    /// Loads `sites.json`. An unreadable file is left untouched and every later save refused
    /// (`lastError()` says so); a missing one is an empty registry.
    explicit SiteManager(Context context, QObject *parent = nullptr);
    ~SiteManager() override;

    const DataRoot &root() const { return m_context.root; }
    const SitePortRanges &portRanges() const { return m_context.ports; }
    const std::vector<Site> &sites() const { return m_registry.sites; }
    /// Canonical folder paths, in the order they were parked.
    const QStringList &parkedDirectories() const { return m_registry.parkedDirectories; }
    const std::map<QUuid, SiteState> &states() const { return m_states; }
    const std::optional<QString> &lastError() const { return m_lastError; }
    /// Why `sites.json` could not be read, naming the file: every list of sites says this rather
    /// than show an empty one. None when it was read (or did not exist).
    const std::optional<QString> &registryFailure() const { return m_registryFailure; }
    /// Why no change to `sites.json` can be saved, as the command line says it: the file could not
    /// be read (`registryFailure`), or a newer version of KIV wrote it. Known from the launch, so
    /// a window can say it before the user tries a change. None when changes are saved.
    std::optional<QString> changesRefusal() const;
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
    /// The site's folder as the last scan or link resolved it: its `path` unless that named the
    /// folder through a link.
    const QString &resolvedPath(const Site &site) const;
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
    /// `link` whose save is encoded and written on a pool thread: the site is in `sites()` at
    /// once, the task returns it (and `changed` is sent) once it is durable, and if the write
    /// fails the site is taken out again and the task throws the write's error.
    QCoro::Task<Site> linkInBackground(QString directory, std::optional<QString> name = std::nullopt);
    /// Adds a site that forwards to a loopback development server.
    Site linkProxy(const QString &name, const QString &target);
    /// `linkProxy` whose save is encoded and written on a pool thread, like `linkInBackground`:
    /// the site is in `sites()` at once, the task returns it (and `changed` is sent) once it is
    /// durable, and if the write fails the site and its folder go again and the task throws the
    /// write's error.
    QCoro::Task<Site> linkProxyInBackground(QString name, QString target);
    /// Replaces a stopped site's settings (same `id`), saved on a pool thread: the record is
    /// replaced at once, the task finishes (and `changed` is sent) once the change is durable, and
    /// if the write fails the old record is put back and the task throws the write's error. A
    /// refused change is thrown before anything changes.
    QCoro::Task<> updateInBackground(Site site);
    /// The sentence refusing to give the registered site `updated.id` the debugging switches of
    /// `updated`, which would have tools on together that exclude each other; none when allowed.
    std::optional<QString> debuggingRefusal(const Site &updated) const;
    /// Whether a PHP site has Xdebug on (debugging, profiling or automatic debugging) with the
    /// extension file `extension`, which must then stay where it is.
    bool usesXdebugExtension(const QString &extension) const;
    /// Whether a PHP site has SPX on with the extension file `extension`.
    bool usesSPXExtension(const QString &extension) const;
    /// Removes a site, remembers its folder as excluded and stops whatever runs for it.
    void unlink(const Site &given);
    /// `unlink` whose save is written on a pool thread, like `updateInBackground`: the site's
    /// processes are stopped, and `changed` is sent, once the removal is durable; if the write
    /// fails the site is put back in its place and the task throws the write's error.
    QCoro::Task<> unlinkInBackground(Site site);
    void toggleFavorite(const Site &site);
    /// `toggleFavorite` whose save is encoded and written on a pool thread: the task finishes,
    /// and `changed` is sent, once the change is durable; if the write fails the change is taken
    /// back and the task throws the write's error.
    QCoro::Task<> toggleFavoriteInBackground(Site site);

    /// Parks a folder and scans the parked folders. The folder is saved on a pool thread and
    /// the scan begins once it is durable; a failed write leaves it unparked and is thrown.
    QCoro::Task<> park(QString directory, CancellationToken cancel = {});
    /// Scans every parked folder on a pool thread and applies the result unless a newer scan or
    /// a change of the parked folders made it stale. Throws CancellationError when cancelled.
    QCoro::Task<> rescanParkedInBackground(CancellationToken cancel = {});
    /// Parks the default projects folder once in the life of the registry (creating it). The
    /// change is saved on a pool thread; the task goes on (and `changed` is sent) once it is
    /// durable, and a failed write leaves the folder unparked and unconfigured and is thrown.
    QCoro::Task<> configureDefaultProjectFolderIfNeeded(QString folder, bool scanImmediately);
    /// Forgets a parked folder; its sites stay. The change is saved on a pool thread: the task
    /// finishes, and `changed` is sent, once it is durable; if the write fails the folder stays
    /// parked where it was and the task throws the write's error.
    QCoro::Task<> unparkInBackground(QString directory);
    /// Ends folder watching for good (the app is shutting down).
    void stopWatchingParkedFolders();

    bool automaticallyStartsSites(const QString &folder) const;
    /// Switches the automatic start of a parked folder's sites, saved on a pool thread: the task
    /// finishes, and `changed` is sent, once the switch is durable; if the write fails the switch
    /// is put back and the task throws the write's error. Switching on lets the folder's stopped
    /// sites be tried again.
    QCoro::Task<> setAutomaticallyStartsSitesInBackground(bool enabled, QString folder);
    /// The sites the next automatic start would start, in registry order.
    std::vector<Site> automaticStartCandidates() const;
    bool canStartAutomatically(const Site &site) const;
    /// Starts the candidates one at a time until none is left; returns the failures by site.
    /// A call while a run is active returns an empty map at once.
    QCoro::Task<std::map<QUuid, QString>> startAutomatically(StartFunction start,
                                                             CancellationToken cancel = {});

    /// Links the chosen candidates of another tool, all or none, each stopped by hand afterwards,
    /// with their aliases and certificates when asked. Returns one site per candidate, once they
    /// are durable. The sites are saved a few at a time on a pool thread, so the main thread is
    /// never held for the whole import; a refusal or a failed write takes out every site the
    /// import added (their folders are then excluded, as a removal does) and is thrown.
    QCoro::Task<std::vector<Site>>
    importCandidatesWithSettings(std::vector<SiteMigrationCandidate> candidates, bool includeAliases,
                                 bool includeCertificates, CancellationToken cancel = {});

    /// Brings the registered site with `given.id` up and returns once it answers on its port and
    /// runs; returns at once when it is already running. When a start is already under way it
    /// waits for that start's outcome instead of beginning another. Throws KIVError with the
    /// sentence the site also shows as failed, or CancellationError when the start was dropped,
    /// stopped or overtaken.
    QCoro::Task<> start(Site given, SiteStartOptions options = {}, CancellationToken cancel = {});
    /// Stops everything the site runs and tells its dependents; never waits, never throws.
    void stop(const Site &site, bool manually);
    /// Stops every site by hand, in registry order.
    void stopAll();
    /// The public names the site is shared under now; its servers answer them as well as its
    /// own names from now on. Never throws: a failure is shown as the last error.
    void setSharedHostnames(const QUuid &site, const QStringList &names);
    /// Returns once every pending process stop of the program has finished, then once the
    /// removals of PHP workspaces pending at that moment have. Never throws.
    static QCoro::Task<> waitForProcessCleanup();
    /// Stops what a KIV that ended without stopping its sites left of any site's processes, by
    /// the notes in every site's folder, registered or not (OwnedProcessRecord::stopLeftovers),
    /// and returns how many processes it stopped. Never throws.
    QCoro::Task<std::size_t> stopLeftoversOfEarlierRuns();
    /// The processes noted in any site's folder that still run, this process's own among them.
    std::vector<pid_t> runningNotedProcesses() const;

    /// The saved-breakpoint state of each site running with breakpoint detection.
    const std::map<QUuid, SiteBreakpointSnapshot> &breakpointSnapshots() const
    {
        return m_breakpointSnapshots;
    }

    /// `<root>/certificates/<UUID>/certificate.pem` and `key.pem`.
    QString certificatePath(const Site &site) const;
    QString certificateKeyPath(const Site &site) const;
    /// The summary of the site's live certificate; none when it has none.
    QCoro::Task<std::optional<SiteCertificateInfo>> certificateInfo(Site site, CancellationToken cancel = {});
    /// Turns HTTPS on: a generated site gets a new certificate, a custom one is validated again.
    QCoro::Task<> enableHTTPS(Site given, CancellationToken cancel = {});
    /// Makes a certificate of the local authority for the site's names and turns HTTPS on.
    QCoro::Task<> generateCertificate(Site given, CancellationToken cancel = {});
    /// Takes the user's certificate and unencrypted key for the site and turns HTTPS on.
    QCoro::Task<> importCertificate(Site given, QString certificate, QString key,
                                    CancellationToken cancel = {});
    /// Asks the user's trust store to trust the local authority, so browsers accept the sites'
    /// generated certificates. The store's errors pass through.
    QCoro::Task<> trustLocalCertificates(CancellationToken cancel = {});

    /// Stops everything the site runs, renews its stop revision and sets it stopped; with
    /// `manually` the automatic start leaves it alone until it is started by hand. Never waits.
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
    /// A certificate's making found the local authority half made and made it again: the
    /// sentence that says so, for the user.
    void authorityRemade(const QString &sentence);

private:
    // Registry file.
    void load();
    /// Throws when the registry on disk must not be overwritten.
    void requireSavable() const;
    void save();
    /// Writes the registry as it is now on a pool thread and finishes once that is durable;
    /// `undo` takes the change back on the main thread if the write fails, and the write's error
    /// is thrown. A change made while another write is still running is not waited for: it joins
    /// the changes queued for the next write, which starts from the registry as it is once the
    /// running one is durable. Returns false when the manager was destroyed meanwhile (it settled
    /// the write).
    QCoro::Task<bool> saveInBackground(std::function<void()> undo);
    /// Waits for every save still being written or queued and, where one failed, undoes its
    /// changes: a change written synchronously starts with it, so it never overtakes one before.
    void settlePendingSave();
    /// Settles a write that has already ended, without waiting for one that has not: a change
    /// made in the background starts with it, so one that failed is undone before the next is
    /// checked against the registry.
    void settleFinishedSave();

    /// Changes saved by one write: their undos in the order they were made, and whether the write
    /// that carried them is durable.
    struct SaveBatch;
    /// Starts writing the registry as it is now for `batch`'s changes.
    void beginSave(std::shared_ptr<SaveBatch> batch);
    /// Settles the running write (waiting for it if needed) and starts the queued changes' one.
    /// If it failed, the queued changes, built on it, are undone first, newest first, and fail
    /// with it, so every undo meets the registry as its change left it.
    void completeSave();

    /// The stored record of the site `id`; null when none is linked.
    Site *findSite(const QUuid &id);
    /// The record `updateInBackground` would store for `site`; throws the sentence refusing the
    /// change.
    Site updatedRecord(const Site &site);
    /// What follows a stored removal: the site's processes stopped, its state dropped, the reports.
    void finishUnlink(const Site &site);
    /// Puts `record`, checked by `updatedRecord` and with the pending save settled, in place of the
    /// stored one and saves it in the background like `updateInBackground`. Returns false when
    /// the manager was destroyed meanwhile; throws when the site is no longer linked.
    QCoro::Task<bool> storeInBackground(Site record);
    /// What follows a stored update: the moved folder's project remembered, and the reports.
    void finishUpdate(const Site &record, const QString &previousPath);

    // Linking.
    /// What linking a folder adds: a new record and what the folder's inspection found, or only
    /// the registered site when the folder is linked already.
    struct PreparedLink
    {
        Site record;
        QString folder;
        std::optional<SiteDiscovery::Inspection> inspection;
    };
    /// `amend`, when given, changes the new record before it is normalised and checked.
    PreparedLink prepareLink(const QString &directory, const std::optional<QString> &name,
                             const std::optional<SiteDiscovery::Inspection> &inspection,
                             const std::function<void(Site &)> &amend = {});
    Site linkFolder(const QString &directory, const std::optional<QString> &name,
                    const std::optional<SiteDiscovery::Inspection> &inspection, bool saveImmediately);
    /// What follows a stored link made by hand: the project remembered, and the reports.
    void finishLink(const PreparedLink &link);
    /// A checked proxy record with the identifier `id` for the normalised target `url`.
    Site proxyRecord(const QString &name, const QString &url, const QUuid &id) const;
    std::int64_t availablePort() const;
    void validate(const Site &site) const;
    void rememberProject(const Site &site, const QString &folder,
                         const SiteDiscovery::Inspection &inspection);
    /// `rememberProject` with the drivers kept in `drivers`, for a caller that sets them once.
    void rememberProject(const Site &site, const QString &folder, const SiteDiscovery::Inspection &inspection,
                         std::map<QString, SiteDriver> &drivers);

    // Import.
    /// The sites an import returns, and those of them it added, in the order they were linked.
    struct CandidateLinks
    {
        std::vector<Site> sites;
        std::vector<QUuid> added;
    };
    /// Links the candidates a few at a time, each batch saved in the background before the next.
    /// On a refusal or a failed write every site the import added is withdrawn, then the error
    /// is thrown.
    QCoro::Task<CandidateLinks> linkCandidates(std::vector<SiteMigrationCandidate> candidates,
                                               bool includeAliases, CancellationToken cancel);
    /// What follows a stored batch of imported sites: their projects remembered, each stopped
    /// by hand, and the reports.
    void finishImportBatch(const std::vector<PreparedLink> &batch);
    /// Takes the sites `added` out again and excludes their folders and `alsoExcluded`, saved in
    /// the background. Never throws: the import's own error is the one to report.
    QCoro::Task<> withdrawImport(std::vector<QUuid> added, std::vector<QString> alsoExcluded);

    // Parking and discovery.
    /// What follows a stored unpark: the folder's scan and watchers dropped, and the reports.
    void finishUnpark(const QString &folder);
    bool isStale(const QUuid &revision, const QStringList &parked) const;
    /// Scans the parked folders on a pool thread; the result keeps the sites it was given.
    static QCoro::Task<BackgroundDeleted<SiteDiscovery::WorkspaceSnapshot>>
    scanInBackground(QStringList parked, std::vector<SiteDiscovery::LinkedFolder> sites,
                     CancellationToken cancel);
    /// Takes the snapshot's containers over; the replaced ones are left in it.
    void applyDiscoveryMetadata(SiteDiscovery::WorkspaceSnapshot &snapshot);
    /// Whether the registry still holds exactly the sites the scan was given, in that order.
    bool isScannedRegistry(const SiteDiscovery::WorkspaceSnapshot &snapshot) const;
    void mergeDiscoveryMetadata(SiteDiscovery::WorkspaceSnapshot &snapshot);
    /// Links a batch of a scan's projects and saves them in the background; returns the warnings
    /// of the projects it could not link. A failed write takes the batch out and is thrown.
    QCoro::Task<QStringList> linkDiscoveredProjects(std::vector<SiteDiscovery::ParkedProject> projects);
    void finishDiscovery(const QStringList &warnings);
    void cancelDiscovery();

    // Watchers.
    void refreshDirectoryWatchers();
    void directoryChanged(const QString &folder);
    QCoro::Task<> runDebouncedRescan(CancellationToken cancel);

    // Automatic start.
    std::set<QString> automaticProjectPaths() const;
    QCoro::Task<> ensureDiscoveryForAutomaticStart();
    /// What follows a stored switch: the folder's sites may be tried again, and the reports.
    void finishAutomaticStartSwitch(bool enabled, bool switched);
    void cancelIneligibleAutomaticStart();

    // Start pipeline.
    QCoro::Task<> runStart(Site site, SiteStartOptions options, QUuid generation, CancellationToken cancel);
    /// Waits until the start under way for the site ends: returns once it runs, throws the
    /// sentence it failed with, or CancellationError when it was stopped or removed meanwhile.
    QCoro::Task<> awaitStartUnderWay(QUuid siteId, CancellationToken cancel);
    QCoro::Task<> runKindBranch(Site site, SiteStartOptions options, QUuid generation,
                                CancellationToken cancel);
    void checkGeneration(const QUuid &site, const QUuid &generation, const CancellationToken &cancel) const;
    bool isCurrent(const QUuid &site, const QUuid &generation) const;
    SiteOwnedProcess *makeProcess(const Site &site, const QUuid &generation);
    /// A new process kept in `table` for the site, replacing (and stopping) an earlier one.
    SiteOwnedProcess *keepProcess(std::map<QUuid, SiteOwnedProcess *> &table, const QUuid &site);
    std::function<void(const QString &)> failureReport(const Site &site, const QUuid &generation);
    void failSite(const Site &site, const QUuid &generation, const QString &message);
    /// The project folder and document root the start serves, as they are now; none for a proxy.
    /// Throws KIVError with the moved folder's sentence when the project folder is not there.
    static std::vector<SiteFolderWatch::Folder> startedFolders(const Site &site);
    /// Fails the running site when its project folder or document root is no longer `folders`.
    void watchProjectFolder(const Site &site, const QUuid &generation,
                            std::vector<SiteFolderWatch::Folder> folders);
    QCoro::Task<> waitForHTTP(Site site, QUuid generation, CancellationToken cancel);
    /// Whether what listens on the site's port is the site's own server, not a stranger's.
    bool listensForSite(const Site &site) const;
    static QString portTakenMessage(std::int64_t port);
    QCoro::Task<> startProxySite(Site site, QUuid generation, CancellationToken cancel);
    void startStaticSite(const Site &site, const QUuid &generation);
    QCoro::Task<> startNodeSite(Site site, QString node, EnvironmentMap environment, QUuid generation,
                                CancellationToken cancel);
    QCoro::Task<> startPHPSite(Site site, QString php, SiteStartOptions options, QUuid generation,
                               CancellationToken cancel);
    /// The PHP start's settled inputs: the profile's environment, the checked runtime, the site's
    /// folder and its PHP-FPM.
    QCoro::Task<SitePHPStart> preparePHPStart(Site site, QString php, SiteStartOptions options,
                                              QUuid generation, CancellationToken cancel);
    /// Starts PHP-FPM, then the gateway in front of it, each once the one before is ready.
    QCoro::Task<> launchPHPProcesses(Site site, SitePHPStart start, QStringList arguments,
                                     EnvironmentMap environment, QString caddy, QUuid generation,
                                     CancellationToken cancel);
    QCoro::Task<SitePHPDebugSetup> setUpPHPDebugging(Site site, SitePHPStart start, QUuid generation,
                                                     CancellationToken cancel);
    /// SPX in the main pool, once it loads without Xdebug; refused beside Xdebug's debugging.
    QCoro::Task<SitePHPDebugSetup> setUpSPX(Site site, SitePHPStart start, bool xdebugWanted,
                                            QUuid generation, CancellationToken cancel);
    /// Starts the on-demand debug pool with Xdebug and returns the main pool's set-up without it.
    QCoro::Task<SitePHPDebugSetup> startPHPDebugPool(Site site, SitePHPStart start,
                                                     QStringList xdebugArguments,
                                                     EnvironmentMap poolEnvironment, QUuid generation,
                                                     CancellationToken cancel);
    /// Listens for the site's Xdebug connections in its workspace, for the developer's IDE.
    void relayDebugConnections(const Site &site, const QString &workspace,
                               const std::optional<SiteServerAccount::Account> &account);
    /// Follows the project's breakpoints for the gateway when the site asks for it.
    void watchBreakpoints(const Site &site, const QString &workspace, const QUuid &generation);
    QCoro::Task<> waitForSocket(QString socket, SiteOwnedProcess *process, QUuid siteID, QUuid generation,
                                QString failure, CancellationToken cancel);
    QCoro::Task<> waitForGatewayPort(Site site, SiteOwnedProcess *gateway, QUuid generation,
                                     CancellationToken cancel);
    ProgramCheckMemory &programChecks();
    QCoro::Task<> startHTTPSProxy(Site site, QUuid generation, CancellationToken cancel);
    void removeProcess(std::map<QUuid, SiteOwnedProcess *> &table, const QUuid &site);

    // Certificates.
    const Site *registered(const QUuid &site) const;
    bool isBusy(const QUuid &site) const;
    Site normalizedRequest(const Site &given) const;
    void requireUnchanged(const Site &snapshot, const QString &message) const;
    void assignHTTPSPort(Site &site) const;
    /// Puts the staged pair in place and saves the site with HTTPS on, both in the background;
    /// refused with `changedMessage` when the stored site no longer equals `snapshot` once the
    /// pair is written. A failure puts the previous pair back and is thrown.
    QCoro::Task<> commitCertificate(Site site, QString certificate, QString key, Site snapshot,
                                    QString changedMessage);
    void sweepCertificateStaging() const;

    /// The names a site's own servers answer to besides loopback: its `.test` names, aliases
    /// and direct host name.
    static QStringList ownHostnames(const Site &site);
    /// The canonical folder `directory` names, when it may be a project (or, with `use`, a
    /// parked folder); throws KIVError otherwise.
    static QString projectFolder(const QString &directory,
                                 ProjectFolderPolicy::Use use = ProjectFolderPolicy::Use::project);
    /// A gateway document of the site with the host check of its own and shared names.
    QByteArray guardedGatewayDocument(const Site &site, const QByteArray &document) const;
    QString sharedHostnamesFolder(const QUuid &site) const;

    void coexistenceGuard() const;
    void setLastError(std::optional<QString> error);
    void setState(const QUuid &site, SiteState state);
    void setDiscoveredDrivers(std::map<QString, SiteDriver> drivers);
    /// Takes `drivers` when they differ and leaves the replaced ones in it.
    void swapDiscoveredDrivers(std::map<QString, SiteDriver> &drivers);

    /// Holds `changed()` and `runningSitesChanged()` back until the outermost batch ends, so a
    /// change to thousands of sites reaches the pages as one update instead of one per site.
    class ChangeBatch
    {
    public:
        explicit ChangeBatch(SiteManager &manager);
        ~ChangeBatch();
        Q_DISABLE_COPY_MOVE(ChangeBatch)

    private:
        SiteManager &m_manager;
    };
    void announceChanged();
    void announceRunningSites();

    Context m_context;

    /// Everything `sites.json` holds, as it is saved.
    SiteRegistryDocument m_registry;
    /// The changes of the write running now, and those made since, waiting for the next one.
    std::shared_ptr<SaveBatch> m_pendingSave;
    std::shared_ptr<SaveBatch> m_queuedSave;
    bool m_damagedConfiguration = false;
    std::optional<QString> m_registryFailure;

    std::map<QUuid, SiteState> m_states;
    int m_changeBatchDepth = 0;
    bool m_changedPending = false;
    bool m_runningSitesPending = false;
    std::optional<QString> m_lastError;
    std::map<QString, SiteDriver> m_discoveredDrivers;
    std::optional<std::map<QString, std::set<QString>>> m_projectPathsByFolder;
    /// The sites whose canonical folder differs from their `path`: most paths are canonical, and
    /// one entry per site of thousands would be kept for nothing.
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

    // Serving state, by site. Processes and servers are children of the manager.
    std::map<QUuid, QUuid> m_generations;
    std::map<QUuid, SiteOwnedProcess *> m_processes;
    std::map<QUuid, SiteOwnedProcess *> m_phpWebServers;
    std::map<QUuid, SiteOwnedProcess *> m_phpDebugServers;
    std::map<QUuid, SiteOwnedProcess *> m_proxies;
    std::map<QUuid, SiteStaticServer *> m_servers;
    std::map<QUuid, SiteFolderWatch *> m_folderWatches;
    /// The names each running static server answers to; shares change them while it runs.
    std::map<QUuid, std::shared_ptr<SiteAcceptedHosts>> m_acceptedHosts;
    std::map<QUuid, QStringList> m_sharedHostnames;
    std::map<QUuid, QString> m_phpWorkspaces;
    std::map<QUuid, std::unique_ptr<QObject>> m_breakpointMonitors;
    /// The relay of each debugged site's Xdebug connections to the developer's IDE.
    std::map<QUuid, std::unique_ptr<QObject>> m_debugRelays;
    std::map<QUuid, SiteBreakpointSnapshot> m_breakpointSnapshots;

    std::set<QUuid> m_manuallyStoppedSiteIDs;
    std::map<QUuid, QUuid> m_stopRevisions;
    std::set<QUuid> m_automaticStartupAttemptedIDs;
    bool m_automaticStartupInProgress = false;
    std::optional<QUuid> m_automaticStartingSiteID;

    /// The PHP branch's test runs that passed, so a restart checks only what changed.
    std::unique_ptr<ProgramCheckMemory> m_programChecks;
};

} // namespace kiv
