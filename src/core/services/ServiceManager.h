#pragma once

#include <exception>
#include <map>
#include <optional>
#include <set>
#include <vector>

#include <QObject>
#include <QString>
#include <QUuid>

#include <qcoro/qcorotask.h>

#include "core/foundation/CancellationToken.h"
#include "core/foundation/DataRoot.h"
#include "core/packages/services/PrebuiltServiceInstallation.h"
#include "core/packages/services/ServiceInstallationProgress.h"
#include "core/services/ServiceDiagnosticsReport.h"
#include "core/services/ServiceInstance.h"
#include "core/services/ServiceKind.h"
#include "core/services/ServiceRemovalPlan.h"
#include "core/services/ServiceStatus.h"

namespace kiv {

class ServiceEngineSource;

/// The service registry: owns `services.json` and every instance folder under `services/`, and is
/// their only writer. Lives on the main thread; folder scans, lookups of installed engines and
/// data copies run on pool threads and hand their results back here.
///
/// A change of the registry is made in memory, then the whole file is saved; when the save fails
/// the change is undone and the error thrown, so memory and file always agree. `changed()`
/// follows every change of the published state. Operations that work on one instance for a
/// while hold it in the reserved set and release it on every way out.
class ServiceManager final : public QObject
{
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(ServiceManager)

public:
    struct Context
    {
        DataRoot root;
        /// Not owned; outlives the manager.
        ServiceEngineSource *engines = nullptr;
    };

    /// Loads `services.json`. An unreadable or invalid file is left untouched, reported through
    /// `lastError()`, and every later change is refused until the app restarts.
    explicit ServiceManager(Context context, QObject *parent = nullptr);
    ~ServiceManager() override;

    const DataRoot &root() const { return m_context.root; }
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

    /// Looks up which kinds have an installed engine (one computation shared by overlapping calls).
    QCoro::Task<> refresh();

    /// Reserves a freshly made destination of a migration or copy until `finishMigration`.
    void reserveMigrationInstance(const ServiceInstance &instance);
    void finishMigration(const ServiceInstance &instance);

    // Creating and changing instances.

    /// Registers an instance whose engine is already available; `port` none lets the registry
    /// choose. Runs to completion without suspending.
    ServiceInstance create(ServiceKind kind, const QString &name, std::optional<int> port,
                           const QString &version, bool autoStart, const QString &managedUsername);
    /// Installs the engine package first when needed, then creates the instance.
    QCoro::Task<ServiceInstance> add(ServiceKind kind, QString name, std::optional<int> port, QString version,
                                     bool autoStart, std::optional<QString> minimumRelease = std::nullopt,
                                     CancellationToken cancel = {});
    /// Saves a new name, port, start flag or private-credentials flag of a registered instance.
    void update(const ServiceInstance &instance);
    void setAutoStart(bool enabled, const ServiceInstance &instance);
    /// The first port from the kind's default up that is free of registered instances, of
    /// `excluded` and of listeners on 127.0.0.1; 65535 when there is none.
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

    /// The server program of the instance: its bound signed package, else the best installed
    /// package for its version. Blocking lookup; none when there is none.
    std::optional<QString> executable(const ServiceInstance &instance) const;

    // HTTPS of object stores.

    /// Switches HTTPS of a stopped MinIO or RustFS instance; switching on issues a new
    /// certificate and, with `trustCertificate`, installs the local authority into the trust stores.
    QCoro::Task<> configureTLS(bool enabled, ServiceInstance instance, bool trustCertificate,
                               CancellationToken cancel = {});

    // Database clients.

    /// The full path of the instance's native client (mysql, psql, redis-cli ...), or none.
    std::optional<QString> clientExecutable(const ServiceInstance &instance) const;
    /// Writes `terminal/service-<UUID>.command`, a bash script that opens the client connected to
    /// the running instance, after verifying the client against its signed package.
    QCoro::Task<QString> clientCommand(ServiceInstance instance, CancellationToken cancel = {});

    // Cloning and moving.

    /// A new, independent instance from a stopped source: same kind, version and management
    /// user, a copy of its data, engine records, private account and carried-over settings.
    QCoro::Task<ServiceInstance> clone(ServiceInstance source, std::optional<QString> name = std::nullopt);
    /// Moves a stopped MySQL-family or PostgreSQL instance to another port.
    QCoro::Task<ServiceInstance> moveToPort(ServiceInstance instance, int port,
                                            CancellationToken cancel = {});

    // Removal.

    /// Stops the instance, drops it from the registry and, with `deleteData`, deletes its folder.
    QCoro::Task<> remove(ServiceInstance instance, bool deleteData);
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

Q_SIGNALS:
    /// The published state changed.
    void changed();
    /// An engine installation ended (successfully or not); joined installations wait for it.
    void installationEnded();
    /// A shared availability lookup finished; overlapping refreshes wait for it.
    void availabilityRefreshed();

private:
    friend struct ServiceManagerTestAccess;

    std::optional<PrebuiltServiceDownload::InstalledRuntime>
    signedRuntime(const ServiceInstance &instance) const;
    QString mysqlConnectionURL(const ServiceInstance &instance, const std::optional<QString> &database,
                               bool includePassword) const;
    QString secret(const ServiceInstance &instance) const;

    void load();
    void persist() const;
    void removeFromRegistry(const QUuid &instance);
    void requireStoppedForRemoval(const ServiceInstance &instance) const;
    static std::uint64_t removalDirectoryIdentity(const QString &folder);
    /// Stops the instance's server when this registry started one. The start pipeline is the
    /// process half of this class; until an instance has a process there is nothing to stop.
    QCoro::Task<> stop(ServiceInstance instance);
    void copyCloneFiles(const ServiceInstance &source, const ServiceInstance &clone) const;
    void setStatus(const QUuid &instance, ServiceStatus status);
    void setBusy(bool busy, QString operation, std::optional<ServiceInstallationProgress> progress);
    void coexistenceGuard() const;
    const ServiceInstance *find(const QUuid &id) const;
    bool conflictsWithRegistered(const std::vector<int> &ports, const std::optional<QUuid> &except) const;
    bool hasOwnedProcess(const QUuid &instance) const;
    void reserve(const QUuid &instance);
    void release(const QUuid &instance);
    void writeRuntimeRecords(const ServiceInstance &instance) const;
    QCoro::Task<> ensureInstalled(ServiceKind kind, QString version, std::optional<QString> minimumRelease,
                                  CancellationToken cancel);
    QCoro::Task<std::map<ServiceKind, bool>> availability();

    Context m_context;
    std::vector<ServiceInstance> m_instances;
    std::map<QUuid, ServiceStatus> m_statuses;
    std::map<ServiceKind, bool> m_availableKinds;
    std::optional<QString> m_lastError;
    /// Set when `services.json` could not be read; every save is refused while it is.
    std::optional<QString> m_manifestError;

    bool m_isBusy = false;
    QString m_operation;
    std::optional<ServiceInstallationProgress> m_installationProgress;
    /// "<kind>/<version>" of the running installation, which a request for the same package joins.
    std::optional<QString> m_installingPackage;
    QUuid m_installationID;
    std::exception_ptr m_installationFailure;

    std::set<QUuid> m_reservedInstances;
    std::set<QUuid> m_stoppingInstances;
    std::set<QUuid> m_activeStarts;
    /// Instances whose server process this registry started; filled by the start pipeline.
    std::set<QUuid> m_processes;

    std::optional<QUuid> m_availabilityRefresh;
};

} // namespace kiv
