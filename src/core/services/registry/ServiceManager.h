#pragma once

#include <cstdint>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <vector>

#include <QDateTime>
#include <QObject>
#include <QString>
#include <QUuid>

#include <qcoro/qcorotask.h>

#include "core/foundation/CancellationToken.h"
#include "core/foundation/DataRoot.h"
#include "core/foundation/OwnedCommandChildren.h"
#include "core/packages/services/PrebuiltServiceInstallation.h"
#include "core/packages/services/ServiceInstallationProgress.h"
#include "core/services/engines/ServiceRuntimeBinding.h"
#include "core/services/engines/ServiceRuntimeMigrationState.h"
#include "core/services/engines/ServiceRuntimeMigrationStore.h"
#include "core/services/engines/ServiceRuntimeUpdate.h"
#include "core/services/instances/ServiceDataSafety.h"
#include "core/services/instances/ServiceInstance.h"
#include "core/services/instances/ServiceStatus.h"
#include "core/services/instances/UnfinishedServiceCopy.h"
#include "core/services/processes/ServiceLaunchConfiguration.h"
#include "core/services/registry/ServiceDiagnosticsReport.h"
#include "core/services/registry/ServicePortSuggestion.h"
#include "core/services/registry/ServiceRegistryAccess.h"
#include "core/services/registry/ServiceRemovalPlan.h"
#include "core/software/ServiceKind.h"
#include "platform/trust/NssTrustStore.h"

namespace kiv {

class RunCompletion;
class ServiceEngineSource;
class ServiceLegacyRuntimeMigration;
class ServiceMaintenance;
class ServiceProcess;
class ServiceRuntimeUpdater;
class ServiceRuntimeVersionCache;

/// The authentication rules a copied PostgreSQL server carries over into a new instance.
struct PostgresAuthPolicy
{
    /// The source server's `pg_hba.conf` lines, kept after the management rules.
    QStringList carriedRules;

    /// The destination `pg_hba.conf`: trust for the management role (quoted) on the local socket
    /// and loopback only, the carried rules, then a refusal of everyone else.
    QString contents(const QString &managedUsername) const;

    friend bool operator==(const PostgresAuthPolicy &, const PostgresAuthPolicy &) = default;
};

/// The service registry: owns `services.json` and every instance folder under `services/`, and is
/// their only writer. Lives on the main thread; folder scans, lookups of installed engines and
/// data copies run on pool threads and hand their results back here.
///
/// A change of the registry is made in memory, then the whole file is saved; when the save fails
/// the change is undone and the error thrown, so memory and file always agree. `changed()`
/// follows every change of the published state. Operations that work on one instance for a
/// while hold it in the reserved set and release it on every way out.
///
/// Its maintenance, the legacy runtime migration and the runtime updater are parts of their own,
/// which reach the registry through its public interface and `ServiceRegistryAccess`.
class ServiceManager final : public QObject, private ServiceRegistryAccess
{
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(ServiceManager)

public:
    struct Context
    {
        DataRoot root;
        /// Not owned; outlives the manager.
        ServiceEngineSource *engines = nullptr;
        /// The user's trust store the local authority is added to when HTTPS of an object store
        /// is to be trusted (`NssTrustStore::userDefault` of the home folder in the app).
        std::optional<NssTrustStore::Location> trustStore;
        /// Tests give each data root ports of its own.
        ServicePortSuggestion ports = ServicePortSuggestion::standard();
    };

    /// Loads `services.json`. An unreadable or invalid file is left untouched, reported through
    /// `lastError()`, and every later change is refused until the app restarts.
    explicit ServiceManager(Context context, QObject *parent = nullptr);
    ~ServiceManager() override;

    const DataRoot &root() const { return m_context.root; }
    /// Where the engine packages come from; not owned.
    ServiceEngineSource *engines() const { return m_context.engines; }
    const std::vector<ServiceInstance> &instances() const { return m_instances; }
    const std::map<QUuid, ServiceStatus> &statuses() const { return m_statuses; }
    /// The entry of `statuses()`, stopped when there is none.
    ServiceStatus status(const QUuid &instance) const;
    /// Per kind, whether a signed engine package of its "Default" line is installed.
    const std::map<ServiceKind, bool> &availableKinds() const { return m_availableKinds; }
    bool isBusy() const { return m_isBusy; }
    const QString &operation() const { return m_operation; }
    const std::optional<ServiceInstallationProgress> &installationProgress() const
    {
        return m_installationProgress;
    }
    const std::optional<QString> &lastError() const { return m_lastError; }
    /// Why `services.json` could not be read, naming the file: every list of services says this
    /// rather than show an empty one. None when it was read (or did not exist).
    const std::optional<QString> &registryFailure() const { return m_registryFailure; }
    void setLastError(std::optional<QString> error);
    bool isStopping(const ServiceInstance &instance) const
    {
        return m_stoppingInstances.contains(instance.id);
    }
    /// True while an operation holds the instance.
    bool isMaintaining(const ServiceInstance &instance) const
    {
        return m_reservedInstances.contains(instance.id);
    }
    bool isStarting(const ServiceInstance &instance) const { return m_activeStarts.contains(instance.id); }
    const std::map<QUuid, ServiceRuntimeMigrationState> &runtimeMigrations() const
    {
        return m_runtimeMigrations;
    }
    /// How many runtime upgrades (or recoveries of one) began for the instance since the app
    /// started: a caller compares it before and after an operation.
    int runtimeUpgradeAttempts(const QUuid &instance) const;
    /// How the upgrades begun since `attemptsBefore` ended, in one sentence for a reply: committed,
    /// undone onto the existing runtime, or failed; none when none began or one is still running.
    std::optional<QString> runtimeUpgradeOutcome(const QUuid &instance, int attemptsBefore) const;

    /// Looks up which kinds have an installed engine (one computation shared by overlapping calls).
    QCoro::Task<> refresh();
    /// Installs the signed engine package of a kind and version; failures are published in
    /// `lastError()`. Never throws.
    QCoro::Task<> install(ServiceKind kind, QString version, CancellationToken cancel = {});
    /// Cancels the running engine installation for everyone waiting for it.
    void cancelOperation();
    /// Cancels the running engine installation and returns once it has ended, whatever its
    /// outcome; at once when none runs.
    QCoro::Task<> cancelAndWait();
    /// True while an engine installation runs that `cancelOperation` can end.
    bool canCancelOperation() const { return m_installation != nullptr; }

    /// Reserves a freshly made destination of a migration or copy until `finishMigration`.
    void reserveMigrationInstance(const ServiceInstance &instance);
    void finishMigration(const ServiceInstance &instance);

    // Creating and changing instances.

    /// What a new instance's data is: complete (empty data the first start initialises), the
    /// destination of a copy, or the database of a site still being created; the last two are
    /// unfinished until `finishCopy`. An unfinished instance that the app's end cut short is
    /// removed with its folder by `dropUnfinishedCopies` at the next launch.
    enum class InstanceData
    {
        complete,
        unfinishedCopy,
        unfinishedCreation
    };
    /// An instance `dropUnfinishedCopies` took off the list, and what it had been made for.
    struct DroppedInstance
    {
        QString name;
        UnfinishedServiceCopy::Work work;
        friend bool operator==(const DroppedInstance &, const DroppedInstance &) = default;
    };

    /// Registers an instance whose engine is already available; `port` none lets the registry
    /// choose. Runs to completion without suspending.
    ServiceInstance create(ServiceKind kind, const QString &name, std::optional<int> port,
                           const QString &version, bool autoStart, const QString &managedUsername,
                           InstanceData data = InstanceData::complete);
    /// Installs the engine package first when needed, then creates the instance.
    QCoro::Task<ServiceInstance> add(ServiceKind kind, QString name, std::optional<int> port, QString version,
                                     bool autoStart, std::optional<QString> minimumRelease = std::nullopt,
                                     CancellationToken cancel = {},
                                     InstanceData data = InstanceData::complete);
    /// Declares the copy into an instance made as an unfinished copy complete. Throws the
    /// platform's error; the copy then counts as unfinished still.
    void finishCopy(const ServiceInstance &instance);
    /// At a launch, before anything starts: takes every instance whose copy or creation never
    /// finished off the list and returns them. `services.json` keeps them until
    /// `removeUnfinishedFolders` has ended the server an earlier app left on them, so that every
    /// launch until then finds them again. Nothing changes while `services.json` is unreadable.
    std::vector<DroppedInstance> dropUnfinishedCopies();
    /// Deletes the folders of unfinished copies that are no longer listed, except one a process
    /// still uses, which the next launch tries again. A server an ended app left on such a folder
    /// is stopped in order first, and a dropped copy then leaves `services.json`; one whose
    /// server could not be stopped keeps it there. Runs on a pool thread; never throws.
    QCoro::Task<> removeUnfinishedFolders();
    /// Saves a new name, port, start flag or private-credentials flag of a registered instance.
    void update(const ServiceInstance &instance);
    void setAutoStart(bool enabled, const ServiceInstance &instance);
    /// The first port from the kind's default up (or of the context's own range) that is free of
    /// registered instances, of `excluded` and of listeners on 127.0.0.1; 65535 when there is none.
    int suggestedPort(ServiceKind kind, const std::set<int> &excluded = {}) const;
    /// True when something accepts a TCP connection on 127.0.0.1 at `port`.
    static bool portIsOpen(int port);

    // Folders.

    QString directory(const ServiceInstance &instance) const;
    QString configurationPath(const ServiceInstance &instance) const;

    // Connection values. None of these throws: a failure becomes an empty value, a comment line,
    // an error entry or a placeholder, so a page or a command can always show something.

    /// The one URL an application connects with; empty when it cannot be made.
    QString connectionURL(const ServiceInstance &instance) const;
    /// "host", "port", "url" and the kind's credentials; "database" when one is given.
    std::map<QString, QString> connectionValues(const ServiceInstance &instance,
                                                const std::optional<QString> &database = std::nullopt) const;
    /// `.env` lines for a Laravel application, each ending with a line break.
    QString environmentSnippet(const ServiceInstance &instance) const;
    /// A short credentials text for the service page.
    QString credentials(const ServiceInstance &instance) const;
    /// The web console of an object store; none for other kinds.
    std::optional<QString> consoleURL(const ServiceInstance &instance) const;

    // Engines.

    /// The server program of the instance: exactly its bound package or recorded program, for an
    /// unbound instance with older data a program installed outside KIV, else the best installed
    /// package of the version it needs. Reads files only; none when there is none.
    std::optional<QString> executable(const ServiceInstance &instance) const;
    /// The server program of the best installed signed package of a kind and version selection.
    std::optional<QString> executable(ServiceKind kind, const QString &version) const;
    /// The signed package the instance is bound to, while it still loads and matches the binding.
    std::optional<PrebuiltServiceDownload::InstalledRuntime>
    signedRuntime(const ServiceInstance &instance) const;
    /// A server program of `kind` not installed from a signed package: in the data root's own
    /// folders, the package managers' folders, Debian's (`/usr/lib/postgresql/<major>/bin`) and,
    /// for "Default", the system's program folders.
    static std::optional<QString> findLegacyExecutable(const DataRoot &root, ServiceKind kind,
                                                       const QString &version);
    /// Where a server found outside KIV is run from: the path with every link resolved, except a
    /// last link whose target has another name (Debian's `redis-server` is a link to
    /// `redis-check-rdb`, and the server chooses what it does by the name it is started under).
    static QString legacyProgramPath(const QString &found);
    /// The engine version each instance's server reports, for display.
    const std::map<QUuid, QString> &installedVersions() const { return m_installedVersions; }
    /// Asks the version cache which version the instance's server is.
    QCoro::Task<> refreshInstalledVersion(ServiceInstance instance);

    /// The version the instance needs: the release line of its binding, for a "Default" SQL
    /// instance the line its data was created with, else its own version.
    QString requiredVersion(const ServiceInstance &instance) const;

    // Processes.

    /// Brings a registered instance from not running to running: checks the port and the data
    /// folder, prepares the engine, initialises empty data, launches and waits until the server
    /// answers. Never throws: the outcome is in `statuses()` and `lastError()`. A second start
    /// while one runs, while the instance is stopped or reserved is ignored.
    QCoro::Task<> start(ServiceInstance instance, CancellationToken cancel = {});
    /// The start pipeline itself; maintenance that holds the instance's reservation passes
    /// `allowsReservation`, a copied PostgreSQL server its authentication policy.
    QCoro::Task<> startProcess(ServiceInstance instance, bool allowsReservation,
                               std::optional<PostgresAuthPolicy> postgresAuthPolicy = std::nullopt,
                               CancellationToken cancel = {});
    /// Ends the instance's server and every process it started (TERM, 8 s, KILL) and records it
    /// stopped; a start in progress gives up. Never throws; concurrent stops share one.
    QCoro::Task<> stop(ServiceInstance instance);
    QCoro::Task<> restart(ServiceInstance instance);
    /// Stops every registered instance, one after another.
    QCoro::Task<> stopAll();
    /// Starts the instances marked to start automatically, in registry order, one at a time.
    QCoro::Task<> startAutomatically(CancellationToken cancel = {});
    /// The end of the instance's `service.log` (at most 100,000 bytes), or "No log output yet.".
    QString logs(const ServiceInstance &instance) const;
    QString logPath(const ServiceInstance &instance) const;
    /// The server's process id while one runs for the instance.
    std::optional<std::int32_t> processID(const ServiceInstance &instance) const;
    /// The server's arguments and the kind's own environment.
    ServiceLaunchConfiguration launchConfiguration(const ServiceInstance &instance) const;

    // Runtime updates.

    /// The version choices of a kind from the last checked catalogue, else its built-in list.
    QStringList availableVersions(ServiceKind kind) const;
    const std::map<QUuid, ServiceRuntimeUpdate> &runtimeUpdates() const;
    bool isCheckingRuntimeUpdates() const;
    const std::optional<QString> &runtimeUpdateCheckError() const;
    const std::optional<QDateTime> &runtimeUpdatesCheckedAt() const;
    const std::map<QUuid, ServiceRuntimeUpdateResult> &runtimeUpdateResults() const;
    /// How far the instance's runtime update got, from memory alone: the download's report, else
    /// the upgrade's step while it prepares.
    std::optional<ServiceInstallationProgress> runtimeUpdateProgress(const QUuid &instance) const;
    /// What a start of `instance` waits for now (the sentence `startWaiting` gave), while it waits.
    std::optional<QString> startWait(const QUuid &instance) const;
    /// The update state of one instance for the update list.
    ServiceRuntimeUpdateStatus runtimeUpdateStatus(const ServiceInstance &instance) const;
    /// Looks for newer packages of every bound instance's release line, at most every six hours
    /// unless forced; a call while a check runs joins it. Never throws.
    QCoro::Task<> checkForRuntimeUpdates(bool force, CancellationToken cancel = {});
    /// Moves the instance to the newer package of its line (exactly `expectedPackageID` when
    /// given) and leaves it running or stopped as it was. Never throws.
    QCoro::Task<ServiceRuntimeUpdateResult> updateRuntime(ServiceInstance instance,
                                                          std::optional<QString> expectedPackageID,
                                                          CancellationToken cancel = {});
    void cancelRuntimeUpdate(const ServiceInstance &instance);
    /// Tries a failed runtime upgrade once more: a signed instance through `updateRuntime`, an
    /// instance on a runtime installed outside KIV by upgrading it to a compatible signed package
    /// on its next start (stopping a running one cleanly once a package is at hand). Never throws.
    QCoro::Task<> retryRuntimeMigration(ServiceInstance instance, CancellationToken cancel = {});
    bool isUpdatingRuntime(const ServiceInstance &instance) const;

    // HTTPS of object stores.

    /// Switches HTTPS of a stopped MinIO or RustFS instance; switching on issues a new
    /// certificate and, with `trustCertificate`, makes the user's trust store trust the local
    /// authority.
    QCoro::Task<> configureTLS(bool enabled, ServiceInstance instance, bool trustCertificate,
                               CancellationToken cancel = {});

    // Database clients.

    /// The full path of the instance's native client (mysql, psql, redis-cli ...), or none.
    std::optional<QString> clientExecutable(const ServiceInstance &instance) const;
    /// Installs the signed MongoDB package whose shell opens MongoDB instances of every origin;
    /// other kinds' clients come with their own engine package.
    QCoro::Task<> installClient(ServiceKind kind, CancellationToken cancel = {});
    /// Writes `terminal/service-<UUID>.command`, a bash script that opens the client connected to
    /// the running instance, after verifying the client against its signed package.
    QCoro::Task<QString> clientCommand(ServiceInstance instance, CancellationToken cancel = {});

    // Cloning and moving.

    /// A new, independent instance from a stopped source: same kind, version and management
    /// user, a copy of its data, engine records, private account and carried-over settings.
    /// `registered` is called with the new instance as soon as it is on the list, before its data
    /// is copied, so that a caller can note it down in case the app stops during the copy. Until
    /// the copy is complete the instance is an unfinished copy (see `InstanceData`).
    QCoro::Task<ServiceInstance> clone(ServiceInstance source, std::optional<QString> name = std::nullopt,
                                       std::function<void(const ServiceInstance &)> registered = {});
    /// A clone of a stopped source for a version migration; the source and the snapshot both stay
    /// reserved until `finishMigration` releases each of them. `made` as `registered` of `clone`.
    QCoro::Task<ServiceInstance> migrationSnapshot(ServiceInstance source,
                                                   std::function<void(const ServiceInstance &)> made = {});
    /// Moves a MySQL-family or PostgreSQL instance to another port; a running one is stopped and
    /// started again on it. A failed switch puts the previous port back, and the server on it.
    QCoro::Task<ServiceInstance> moveToPort(ServiceInstance instance, int port,
                                            CancellationToken cancel = {});

    // Removal.

    /// Stops the instance, drops it from the registry and, with `deleteData`, deletes its folder.
    QCoro::Task<> remove(ServiceInstance instance, bool deleteData);
    /// Drops an instance that an operation interrupted by a crash registered from the registry,
    /// leaving its folder as it is. Only for an instance this app has not started or reserved
    /// (it refuses one it has); false when it is not registered. Throws KIVError.
    bool forgetInterrupted(const QUuid &instance);
    /// Measures a stopped instance's folder for the user to review before `moveToTrash`.
    QCoro::Task<ServiceRemovalPlan> removalPlan(ServiceInstance instance, CancellationToken cancel = {});
    /// Moves exactly the reviewed folder to the Trash and drops the instance; returns the folder's
    /// place in the Trash. Refuses when anything changed since the review.
    QCoro::Task<QString> moveToTrash(ServiceRemovalPlan plan);

    // Diagnostics.

    ServiceDiagnosticsReport diagnosticsReport() const;
    /// Writes a new `diagnostics/KIV-Services-<UUID>.json` (0600) and returns its path.
    QString exportDiagnostics() const;
    /// True when every PostgreSQL instance is idle.
    bool canInstallPostgresExtensions() const;

    /// The binding of an instance set up with a signed package.
    static ServiceRuntimeBinding bindingOf(const PrebuiltServiceDownload::Package &package);

Q_SIGNALS:
    /// The published state changed.
    void changed();
    /// Only the running download's progress (`installationProgress`) moved; `changed` is not sent
    /// for it, so that what does not show the progress is not redrawn many times a second.
    void installationProgressed();
    /// A shared availability lookup finished; overlapping refreshes wait for it.
    void availabilityRefreshed();
    /// A start of `instance` waits for something other than its own server, such as a server an
    /// earlier run of KIV left running; `sentence` says what, and how long at most.
    void startWaiting(QUuid instance, QString sentence);

private:
    friend struct ServiceManagerTestAccess;

    // What the registry's parts may do to it (see ServiceRegistryAccess).
    const ServiceInstance *find(const QUuid &id) const override;
    void reserve(const QUuid &instance) override;
    void release(const QUuid &instance) override;
    bool saveInstance(const ServiceInstance &entry) override;
    bool conflictsWithRegistered(const std::vector<int> &ports,
                                 const std::optional<QUuid> &except) const override;
    bool hasOwnedProcess(const QUuid &instance) const override;
    void setRuntimeMigration(const QUuid &instance,
                             std::optional<ServiceRuntimeMigrationState> state) override;
    void setInstalledVersion(const QUuid &instance, QString version) override;
    void publish() override { Q_EMIT changed(); }
    void rememberVerifiedRuntime(const PrebuiltServiceDownload::InstalledRuntime &runtime) override;
    void trackPreparation(const QUuid &instance, CancellationToken cancel,
                          std::shared_ptr<RunCompletion> done) override;
    void untrackPreparation(const QUuid &instance, const std::shared_ptr<RunCompletion> &done) override;
    QCoro::Task<QString> verifiedExecutable(ServiceRuntimeBinding binding, ServiceInstance instance,
                                            CancellationToken cancel) override;
    QCoro::Task<ServiceRuntimeBinding> recordLegacyRuntime(QString executable, ServiceInstance instance,
                                                           CancellationToken cancel) override;
    QCoro::Task<> stopGracefullyForRuntimeMigration(ServiceInstance instance) override;

    QString mysqlConnectionURL(const ServiceInstance &instance, const std::optional<QString> &database,
                               bool includePassword) const;
    QString secret(const ServiceInstance &instance) const;

    void load();
    void persist() const;
    /// Saves the list without the instance, forgets its status and publishes the change. A failed
    /// save leaves the list as it was and is thrown.
    void removeFromRegistry(const QUuid &instance);
    void requireStoppedForRemoval(const ServiceInstance &instance) const;
    static std::uint64_t removalDirectoryIdentity(const QString &folder);
    struct Installation;
    struct PreparedRuntime
    {
        QString binary;
        /// The upgrade journal (testing) when this start tries a newer engine on a copy.
        std::optional<ServiceRuntimeMigrationStore::Journal> migration;
        /// A first start: the data was initialised in this folder beside the data folder, which
        /// it replaces right before the launch.
        std::optional<QString> stagedData;
    };
    struct Preparation
    {
        CancellationToken cancel;
        std::shared_ptr<RunCompletion> done;
    };

    bool isCurrent(const QUuid &instance, const QUuid &generation) const;
    void requireCurrent(const QUuid &instance, const QUuid &generation,
                        const CancellationToken &cancel) const;
    QCoro::Task<> runPipeline(ServiceInstance instance, QUuid generation, bool finishingMaintenance,
                              std::optional<PostgresAuthPolicy> policy, CancellationToken cancel);
    /// Throws unless every port of the instance is free.
    static void requirePortsFree(const ServiceInstance &instance);
    /// `prepareStart` under a cancellation of its own, registered so that a stop can end it and
    /// wait for it.
    QCoro::Task<PreparedRuntime> prepareTracked(ServiceInstance instance, QUuid generation,
                                                bool finishingMaintenance,
                                                std::optional<PostgresAuthPolicy> policy,
                                                CancellationToken cancel);
    QCoro::Task<PreparedRuntime> prepareStart(ServiceInstance instance, bool finishingMaintenance,
                                              std::optional<PostgresAuthPolicy> policy,
                                              CancellationToken cancel);
    QCoro::Task<> settleFailedStart(ServiceInstance instance, std::exception_ptr error, QUuid generation,
                                    bool cancelled, bool finishingMaintenance);
    QCoro::Task<bool> restorePreviousRuntime(ServiceInstance instance, QString error, QUuid generation,
                                             bool isCancellation, bool wasPreparing,
                                             bool finishingMaintenance);
    QCoro::Task<PreparedRuntime> prepareRuntime(ServiceInstance instance, CancellationToken cancel);
    QCoro::Task<PreparedRuntime> installFreshRuntime(ServiceInstance instance, CancellationToken cancel);
    /// Without a requested `target`, the upgrade goes to the legacy migration's candidate.
    QCoro::Task<PreparedRuntime>
    prepareUpgrade(ServiceInstance instance, ServiceRuntimeBinding source,
                   std::optional<PrebuiltServiceDownload::InstalledRuntime> target, CancellationToken cancel);
    /// The target may replace the source: same kind and release line, not older.
    static void requireCompatible(const ServiceRuntimeBinding &source, const ServiceRuntimeBinding &target);
    /// Makes the data folder usable; the staging folder when it was initialised beside the data
    /// folder and waits for its first start (see `launchPreparedRuntime`). `firstLook` is the
    /// look before the folder is examined: the lock table may be left out only where a look that
    /// reads it follows before the launch.
    QCoro::Task<std::optional<QString>>
    prepareData(ServiceInstance instance, QString executable, CancellationToken cancel = {},
                ServiceDataSafety::Scan firstLook = ServiceDataSafety::Scan::serverMarks);
    /// How a launch waits for its server. `settled`: probes every 200 ms, then a 200 ms pause
    /// through which it must go on running. `engine`: probes every 10 ms and done once they pass,
    /// for a first start, whose account set-up queries the server right after.
    enum class ReadinessPace
    {
        settled,
        engine,
    };
    /// Waits, within the readiness limit, until the started server answers on its port and, for
    /// SQL servers, to queries.
    QCoro::Task<> waitUntilReady(ServiceInstance instance, QString binary,
                                 std::shared_ptr<ServiceProcess> process, QUuid generation,
                                 CancellationToken cancel, ReadinessPace pace);
    /// Launches the server and waits until it is ready. With `stagedData`, that folder first
    /// replaces the empty data folder in one rename; its files must be on disk already (see
    /// `flushStagedData`): a data folder is either missing its initialisation entirely or complete.
    QCoro::Task<> launchPreparedRuntime(ServiceInstance instance, QString binary, QUuid generation,
                                        bool finishingMaintenance, CancellationToken cancel = {},
                                        std::optional<QString> stagedData = std::nullopt);
    QCoro::Task<> launchServer(ServiceInstance instance, QString binary, QUuid generation,
                               CancellationToken cancel, ReadinessPace pace);
    /// Writes the files of a completed staging folder to disk, so that after a power cut a data
    /// folder in place never holds files that were only in memory. Nothing for PostgreSQL, whose
    /// initdb writes its own to disk before it ends.
    static QCoro::Task<> flushStagedData(ServiceKind kind, std::optional<QString> stagedData);
    /// Stops, in order, a server that an earlier run of KIV started for `instance` and left
    /// running (KIV was killed), as its record names it; a record of a gone process is dropped.
    QCoro::Task<> stopLeftoverServer(ServiceInstance instance);
    /// The engine programs the instance is set to run, as its runtime records name them (and the
    /// new engine of an upgrade cut short); none when they cannot be read.
    QStringList configuredPrograms(const ServiceInstance &instance) const;
    /// The one pass of `stopLeftoverServer` that the callers of the moment share.
    QCoro::Task<> endLeftoverServer(ServiceInstance instance);
    bool isDroppedCopy(const QUuid &instance) const;
    /// Takes a dropped copy off `services.json`. Throws KIVError when the list cannot be saved;
    /// the copy then stays on it.
    void forgetDroppedCopy(const QUuid &instance);
    void handleExit(const QUuid &instance, ServiceProcess *process, std::int32_t status);
    void forgetProcess(const QUuid &instance, ServiceProcess *process);
    /// Marks each instance whose registered server is no longer running as stopped or failed.
    void settleExitedProcesses();
    QCoro::Task<> terminate(ServiceInstance instance);
    /// The termination of `terminate` for every server at once, blocking: the last act of the
    /// registry, when no event loop runs its tasks any more.
    void stopProcessesBeforeExit();
    QCoro::Task<> signalSequence(std::shared_ptr<ServiceProcess> process, bool graceful,
                                 std::vector<OwnedCommandChildren::Identity> descendants);
    QCoro::Task<> stopOwnedProcess(ServiceInstance instance);
    QCoro::Task<> finishStopping(ServiceInstance instance);
    void setStatus(const QUuid &instance, ServiceStatus status);
    void setBusy(bool busy, QString operation, std::optional<ServiceInstallationProgress> progress);
    void coexistenceGuard() const;
    void writeRuntimeRecords(const ServiceInstance &instance) const;
    QCoro::Task<> ensureInstalled(ServiceKind kind, QString version, std::optional<QString> minimumRelease,
                                  CancellationToken cancel);
    QCoro::Task<> runInstallation(std::shared_ptr<Installation> installation, ServiceKind kind,
                                  QString version, std::optional<QString> minimumRelease);
    QCoro::Task<> awaitInstallation(std::shared_ptr<Installation> installation, CancellationToken cancel);
    QCoro::Task<std::optional<PrebuiltServiceDownload::InstalledRuntime>>
    installedRuntime(ServiceKind kind, QString version, std::optional<QString> minimumRelease,
                     CancellationToken cancel);
    QCoro::Task<std::map<ServiceKind, bool>> availability();

    Context m_context;
    std::vector<ServiceInstance> m_instances;
    std::map<QUuid, ServiceStatus> m_statuses;
    std::map<ServiceKind, bool> m_availableKinds;
    std::optional<QString> m_lastError;
    /// Set when `services.json` could not be read; every save is refused while it is.
    std::optional<QString> m_manifestError;
    std::optional<QString> m_registryFailure;

    bool m_isBusy = false;
    QString m_operation;
    std::optional<ServiceInstallationProgress> m_installationProgress;
    /// The running engine installation, which a request for the same package joins.
    std::shared_ptr<Installation> m_installation;

    std::set<QUuid> m_reservedInstances;
    std::set<QUuid> m_stoppingInstances;
    std::set<QUuid> m_activeStarts;
    /// The server of each running instance, from its launch until it ends or is terminated.
    std::map<QUuid, std::shared_ptr<ServiceProcess>> m_processes;
    /// The token of the one start that owns each instance; a stop removes it, so that an older
    /// start's later steps unwind instead of overwriting what the newer owner set.
    std::map<QUuid, QUuid> m_generations;
    std::map<QUuid, Preparation> m_preparationTasks;
    std::map<QUuid, std::shared_ptr<RunCompletion>> m_stoppingTasks;
    std::map<QUuid, std::shared_ptr<RunCompletion>> m_terminationTasks;
    /// What each start waits for, while it waits (`startWait`).
    std::map<QUuid, QString> m_startWaits;
    void sayStartWaiting(const QUuid &instance, QString sentence);
    /// Instances whose server must shut down by itself: a runtime upgrade never kills it.
    std::set<QUuid> m_gracefulRuntimeStops;
    std::map<QUuid, ServiceRuntimeMigrationState> m_runtimeMigrations;
    std::map<QUuid, int> m_runtimeUpgradeAttempts;
    /// Installed packages verified since launch; lookups that need no new file check use them.
    mutable std::map<QString, PrebuiltServiceDownload::InstalledRuntime> m_authenticatedRuntimes;
    std::map<QUuid, QString> m_installedVersions;
    /// Unfinished copies this launch took off the list, still saved in `services.json` until
    /// their leftover server has ended.
    std::vector<ServiceInstance> m_droppedCopies;
    /// The pass of `stopLeftoverServer` under way for each instance, which a second caller joins.
    std::map<QUuid, std::shared_ptr<RunCompletion>> m_leftoverStops;
    /// A leftover server of a dropped copy that has been asked to stop and is being waited for.
    struct EndingLeftover
    {
        OwnedCommandChildren::Identity process;
        std::vector<OwnedCommandChildren::Identity> descendants;
    };
    std::map<QUuid, EndingLeftover> m_endingLeftovers;
    std::unique_ptr<ServiceRuntimeVersionCache> m_versionCache;

    std::optional<QUuid> m_availabilityRefresh;

    // The registry's parts; each holds a reference to the registry.
    std::unique_ptr<ServiceMaintenance> m_maintenance;
    std::unique_ptr<ServiceLegacyRuntimeMigration> m_legacyMigration;
    std::unique_ptr<ServiceRuntimeUpdater> m_runtimeUpdater;
};

} // namespace kiv
