#pragma once

#include <functional>
#include <memory>
#include <optional>

#include <QObject>
#include <QString>

#include <qcoro/qcorotask.h>

#include "core/externaldb/connections/ExternalDatabaseClient.h"
#include "core/foundation/CancellationToken.h"
#include "core/foundation/DataRoot.h"
#include "core/packages/services/PrebuiltServiceDownload.h"
#include "core/services/instances/ServiceInstance.h"
#include "core/software/ServiceKind.h"
#include "core/upgrades/servicemigration/ServiceMigrationReview.h"

namespace kiv {

class ServiceManager;
struct ExternalDatabaseAccountHandoff;
struct ExternalDatabasePostgresAuthPolicy;

/// Moves the databases of a stopped SQL service to a newer engine release by dump and restore into
/// a new service, leaving the source untouched. Works only through the service registry: a
/// reserved snapshot of the source is dumped, a reserved new service receives the restore, and
/// every reservation is released at the end. Main thread only; one review or migration at a time.
class ServiceMigrationManager final : public QObject
{
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(ServiceMigrationManager)

public:
    /// `services` is not owned and must outlive the manager; installed packages are checked again
    /// against `configuration`'s catalogue key.
    ServiceMigrationManager(ServiceManager *services, PrebuiltServiceDownload::Configuration configuration,
                            QObject *parent = nullptr);
    ~ServiceMigrationManager() override;

    /// PostgreSQL, MySQL and MariaDB; no other kind can be migrated.
    static bool supports(ServiceKind kind);

    // Engine bodies
    /// What the engine bodies need of the manager besides the servers they work on.
    struct EngineContext
    {
        DataRoot root; ///< the service registry's data root
        CancellationToken cancel;
        /// Publishes the manager's progress text; may be empty.
        std::function<void(const QString &)> progress;
    };
    /// Carries roles, memberships and every database of the running PostgreSQL `source` into the
    /// running, empty `target` with `runtime`'s clients, leaving one private dump per database in
    /// `recovery`, and proves each restored database by its tables and row counts. Only reads the
    /// source. Throws KIVError, the runner's error, a JSON error or CancellationError; what was
    /// created on the target stays there for the caller to discard.
    static QCoro::Task<> migratePostgres(ServiceInstance source, ServiceInstance target,
                                         ExternalDatabaseClient::VerifiedRuntime runtime, QString recovery,
                                         EngineContext context);
    /// The MySQL-family counterpart: one private dump "databases.sql" in `recovery` made with
    /// `sourceRuntime`, restored into `target`, compared by tables and row counts, then the accounts
    /// of `handoff` recreated and verified on `target`. Throws KIVError, HandoffError, a JSON error
    /// or CancellationError.
    static QCoro::Task<> migrateMySQL(ServiceInstance source, ServiceInstance target,
                                      ExternalDatabaseClient::VerifiedRuntime sourceRuntime,
                                      ExternalDatabaseClient::VerifiedRuntime targetRuntime, QString recovery,
                                      ExternalDatabaseAccountHandoff handoff, EngineContext context);
    /// Runs one SQL text with `runtime`'s psql against `database` of `item` as its management role
    /// on 127.0.0.1, without a password, and returns the output trimmed (tuples only, unaligned).
    static QCoro::Task<QString> pg(QString sql, QString database, ServiceInstance item,
                                   ExternalDatabaseClient::VerifiedRuntime runtime,
                                   CancellationToken cancel = {});
    /// Runs one SQL text with `runtime`'s MySQL-family client against `item`, signed in with the
    /// instance's management credentials under `root`, and returns the output trimmed.
    static QCoro::Task<QString> mysql(QString sql, ServiceInstance item,
                                      ExternalDatabaseClient::VerifiedRuntime runtime, DataRoot root,
                                      CancellationToken cancel = {});

    /// Release order with runs of digits compared by value: 8.10 after 8.9, 11.4.2 after 11.4.
    static bool isNewerRelease(const QString &candidate, const QString &than);

    /// True while a review or a migration of this manager runs.
    bool isBusy() const { return m_isBusy; }
    /// The running step, ending in "…"; empty when idle.
    const QString &operation() const { return m_operation; }
    /// The recovery folder of the latest migration that created one; never cleared.
    const std::optional<QString> &recoveryDirectory() const { return m_recoveryDirectory; }
    ServiceManager &services() const { return *m_services; }

    /// Checks that `source` can move to the version choice under the new name and port, and reads
    /// the exact releases of both server programs. Reserves and writes nothing. Throws KIVError.
    QCoro::Task<ServiceMigrationReview> review(ServiceInstance source, QString version, QString name,
                                               int port, CancellationToken cancel = {});

    /// Takes off the list what migrations cut short by the app's end had registered (their
    /// snapshot and unfinished destination), keeps their folders and the recovery folders, and
    /// says so in `ServiceManager::lastError`. Run once at start, before anything is started.
    void recoverInterruptedMigrations();

    /// Carries out a confirmed review (after reviewing it again) and returns the new service,
    /// registered and stopped. A failure leaves the source as it was and unregisters what the
    /// migration created, keeping its folders and the recovery folder on disk.
    QCoro::Task<ServiceInstance> migrate(ServiceMigrationReview review, CancellationToken cancel = {});

Q_SIGNALS:
    /// `isBusy`, `operation` or `recoveryDirectory` changed.
    void changed();

private:
    friend struct ServiceMigrationManagerTestAccess;

    void setBusy(bool busy, const QString &operation);
    void setOperation(const QString &operation);
    void setRecoveryDirectory(const QString &folder);
    /// Refuses with `changed` when a signed package's files moved since the runtime was verified.
    void requireUnchangedPackage(const ExternalDatabaseClient::VerifiedRuntime &runtime) const;
    QCoro::Task<ExternalDatabaseClient::VerifiedRuntime> verifiedRuntime(QString executable, ServiceKind kind,
                                                                         CancellationToken cancel) const;
    /// The registry's record equals `source`, which is neither running nor starting nor reserved.
    bool isStillReviewable(const ServiceInstance &source) const;

    // Account checks before a migration.

    /// Returns when the registry reports the instance running; else throws its last error.
    void requireRunning(const ServiceInstance &instance, const CancellationToken &cancel) const;

    // The steps of a migration (ServiceMigrationManagerRun.cpp), in order.
    struct MigrationRun;
    /// Reviews again and refuses when the installed versions changed since the user's review.
    QCoro::Task<> confirmReview(ServiceMigrationReview review, CancellationToken cancel);
    /// Writes the journal and clones the stopped source into the reserved snapshot.
    QCoro::Task<> snapshotSource(std::shared_ptr<MigrationRun> run);
    /// Everything from the snapshot to the finished destination; throws on the first failure.
    QCoro::Task<> migrateFromSnapshot(std::shared_ptr<MigrationRun> run);
    QCoro::Task<ExternalDatabaseClient::VerifiedRuntime> startSnapshot(std::shared_ptr<MigrationRun> run);
    /// Reads the snapshot's accounts or authentication rules, which the destination carries over.
    QCoro::Task<> inspectSnapshot(std::shared_ptr<MigrationRun> run,
                                  ExternalDatabaseClient::VerifiedRuntime runtime);
    /// Registers, configures and starts the destination, and verifies its runtime is the reviewed one.
    QCoro::Task<ExternalDatabaseClient::VerifiedRuntime> startDestination(std::shared_ptr<MigrationRun> run);
    /// Stops both servers, drops the snapshot and writes the report beside the retained backups.
    QCoro::Task<> finishMigrated(std::shared_ptr<MigrationRun> run);
    /// Takes what the failed migration made off the list, keeping its folders, and ends the journal.
    QCoro::Task<> abandonMigration(std::shared_ptr<MigrationRun> run);
    /// The source's authentication rules that can be carried to the destination.
    QCoro::Task<ExternalDatabasePostgresAuthPolicy>
    inspectPostgresAuthentication(ServiceInstance source, ExternalDatabaseClient::VerifiedRuntime runtime,
                                  CancellationToken cancel);
    /// The source's accounts, grants, roles and proxies, without the management account.
    QCoro::Task<ExternalDatabaseAccountHandoff>
    inspectMySQLAccounts(ServiceInstance source, ExternalDatabaseClient::VerifiedRuntime runtime,
                         CancellationToken cancel);

    ServiceManager *m_services = nullptr; // not owned
    PrebuiltServiceDownload::Configuration m_configuration;
    bool m_isBusy = false;
    QString m_operation;
    std::optional<QString> m_recoveryDirectory;
};

} // namespace kiv
