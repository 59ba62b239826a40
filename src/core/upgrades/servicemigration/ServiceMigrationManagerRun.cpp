#include "core/upgrades/servicemigration/ServiceMigrationManager.h"

#include <exception>
#include <memory>

#include <QFile>
#include <QPointer>

#include "core/externaldb/connections/ExternalDatabasePostgresAuthPolicy.h"
#include "core/externaldb/copy/ExternalDatabaseAccountHandoff.h"
#include "core/externaldb/copy/ExternalDatabaseCopyFiles.h"
#include "core/externaldb/copy/MadeInstanceRemoval.h"
#include "core/foundation/CancellationError.h"
#include "core/foundation/CanonicalPath.h"
#include "core/foundation/FaultInjection.h"
#include "core/foundation/FileCommit.h"
#include "core/foundation/KIVError.h"
#include "core/foundation/KIVPaths.h"
#include "core/foundation/StoredJson.h"
#include "core/foundation/WorkspaceCoexistence.h"
#include "core/services/instances/ServiceDatabaseCredentials.h"
#include "core/services/registry/ServiceManager.h"
#include "core/upgrades/servicemigration/ServiceMigrationJournal.h"

namespace kiv {

using namespace Qt::StringLiterals;

namespace {

/// The first number of a release ("9" of "9.1.0"); 0 without any; none when it is no number.
std::optional<int> majorOf(const QString &release)
{
    for (const QString &piece : release.split(u'.', Qt::SkipEmptyParts)) {
        bool ok = false;
        const int major = piece.toInt(&ok, 10);
        return ok ? std::optional<int>(major) : std::nullopt;
    }
    return 0;
}

/// The configuration file of a MySQL 8.4 destination, with the switch that keeps the carried-over
/// `mysql_native_password` accounts working (MySQL 8.4 loads that plugin only on request).
void enableNativePasswords(const QString &configuration)
{
    QFile file(configuration);
    if (!file.open(QIODevice::ReadOnly)) {
        throw KIVError(u"The destination's configuration could not be read: "_s + file.errorString());
    }
    const QString text = QString::fromUtf8(file.readAll()) + u"\nmysql_native_password=ON\n"_s;
    file.close();
    ExternalDatabaseCopyFiles::writePrivate(text.toUtf8(), configuration);
}

QString report(const ServiceMigrationReview &review, const ServiceInstance &destination)
{
    return u"Migrated "_s + title(review.source.kind) + u' ' + review.sourceRelease + u" to "_s +
           review.destinationRelease + u".\nSource: "_s + StoredJson::uuid(review.source.id) +
           u" (preserved, stopped)\nDestination: "_s + StoredJson::uuid(destination.id) +
           u" (stopped)\nLogical backups are retained beside this report.\n"_s;
}

/// `<root>/migrations`: the recovery folders of every migration.
QString migrationsFolder(const DataRoot &root)
{
    return root.file(u"migrations"_s);
}

/// `<root>/migrations/<UUID>`: the retained backups and report of one migration.
QString recoveryFolder(const DataRoot &root, const QUuid &migration)
{
    return migrationsFolder(root) + u'/' + StoredJson::uuid(migration);
}

QString interruptedNotice(const QStringList &sources)
{
    const QString names = sources.join(u", "_s);
    if (sources.size() == 1) {
        return u"The migration of "_s + names +
               u" was interrupted, so KIV took its unfinished snapshot and "
               u"new service off the service list and kept their folders on disk."_s;
    }
    return u"The migrations of "_s + names +
           u" were interrupted, so KIV took their unfinished snapshots and "
           u"new services off the service list and kept their folders on disk."_s;
}

} // namespace

void ServiceMigrationManager::recoverInterruptedMigrations()
{
    QStringList sources;
    for (const QString &folder : ServiceMigrationJournal::unfinished(migrationsFolder(m_services->root()))) {
        try {
            const std::optional<ServiceMigrationJournal> journal = ServiceMigrationJournal::read(folder);
            if (!journal) {
                continue;
            }
            // The destination first: without the snapshot on the list, it could pass for finished.
            for (const std::optional<QUuid> &made : {journal->destination, journal->snapshot}) {
                if (made) {
                    m_services->forgetInterrupted(*made);
                }
            }
            ServiceMigrationJournal::remove(folder);
            setRecoveryDirectory(folder);
            sources << journal->sourceName;
        } catch (const std::exception &error) {
            m_services->setLastError(u"An interrupted database migration could not be undone: "_s +
                                     describeError(error));
            return;
        }
    }
    if (!sources.isEmpty()) {
        m_services->setLastError(interruptedNotice(sources));
    }
}

/// One migration while it runs: what was reviewed, where its recovery lives, what it has made so
/// far and what its steps learn about the source's accounts.
struct ServiceMigrationManager::MigrationRun
{
    ServiceMigrationReview review;
    CancellationToken cancel;
    QPointer<ServiceMigrationManager> self;
    QPointer<ServiceManager> services;
    DataRoot root;
    QString recovery;
    /// Written before anything is registered and kept until the end, so that a start after a crash
    /// knows which services this migration left half made.
    ServiceMigrationJournal journal;
    std::optional<ServiceInstance> snapshot;
    std::optional<ServiceInstance> destination;
    std::optional<ExternalDatabasePostgresAuthPolicy> policy;
    std::optional<ExternalDatabaseAccountHandoff> accounts;

    void requireAlive() const
    {
        cancel.throwIfCancelled();
        if (!self || !services) {
            throw CancellationError();
        }
    }
};

QCoro::Task<ServiceInstance> ServiceMigrationManager::migrate(ServiceMigrationReview review,
                                                              CancellationToken cancel)
{
    WorkspaceCoexistence::require(m_services->root().path());
    if (m_isBusy) {
        throw KIVError(u"A database migration is already running."_s);
    }
    QPointer<ServiceMigrationManager> self(this);
    QPointer<ServiceManager> services(m_services);
    QCoro::Task<> confirming = confirmReview(review, cancel);
    co_await std::move(confirming);
    if (!self || !services) {
        throw CancellationError();
    }
    setBusy(true, u"Copying stopped source data…"_s);
    auto run = std::make_shared<MigrationRun>(MigrationRun{
        .review = review,
        .cancel = cancel,
        .self = self,
        .services = services,
        .root = services->root(),
        .recovery = recoveryFolder(services->root(), review.id),
        .journal = {.source = review.source.id, .sourceName = review.source.name},
    });
    QCoro::Task<> snapshotting = snapshotSource(run);
    co_await std::move(snapshotting);

    std::exception_ptr failure;
    try {
        QCoro::Task<> migrating = migrateFromSnapshot(run);
        co_await std::move(migrating);
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        QCoro::Task<> abandoning = abandonMigration(run);
        co_await std::move(abandoning);
    }
    if (self) {
        setBusy(false, QString());
    }
    if (run->services) {
        run->services->finishMigration(review.source);
    }
    if (failure) {
        std::rethrow_exception(failure);
    }
    co_return *run->destination;
}

QCoro::Task<> ServiceMigrationManager::confirmReview(ServiceMigrationReview review, CancellationToken cancel)
{
    QCoro::Task<ServiceMigrationReview> reviewing = this->review(
        review.source, review.destinationVersion, review.destinationName, review.destinationPort, cancel);
    const ServiceMigrationReview fresh = co_await std::move(reviewing);
    if (fresh.sourceRelease != review.sourceRelease ||
        fresh.destinationRelease != review.destinationRelease || fresh.sourceBinary != review.sourceBinary ||
        fresh.destinationBinary != review.destinationBinary) {
        throw KIVError(u"The installed database versions changed. Review migration again."_s);
    }
}

QCoro::Task<> ServiceMigrationManager::snapshotSource(std::shared_ptr<MigrationRun> run)
{
    try {
        KIVPaths::ensureDirectory(run->recovery);
        setRecoveryDirectory(run->recovery);
        run->journal.write(run->recovery);
        // Noted the moment it is registered: the copy of the source's data comes after.
        const auto noteSnapshot = [run](const ServiceInstance &made) {
            run->journal.snapshot = made.id;
            run->journal.write(run->recovery);
        };
        QCoro::Task<ServiceInstance> cloning =
            run->services->migrationSnapshot(run->review.source, noteSnapshot);
        run->snapshot = co_await std::move(cloning);
    } catch (...) {
        try {
            ServiceMigrationJournal::remove(run->recovery);
        } catch (const std::exception &) {
            // A clone that failed removed itself; the next start finds nothing registered to undo.
        }
        if (run->self) {
            run->self->setBusy(false, QString());
        }
        throw;
    }
}

QCoro::Task<> ServiceMigrationManager::migrateFromSnapshot(std::shared_ptr<MigrationRun> run)
{
    run->requireAlive();
    QCoro::Task<ExternalDatabaseClient::VerifiedRuntime> startingSnapshot = startSnapshot(run);
    const ExternalDatabaseClient::VerifiedRuntime snapshotRuntime = co_await std::move(startingSnapshot);
    run->requireAlive();
    QCoro::Task<> inspecting = inspectSnapshot(run, snapshotRuntime);
    co_await std::move(inspecting);
    run->requireAlive();
    QCoro::Task<ExternalDatabaseClient::VerifiedRuntime> startingDestination = startDestination(run);
    const ExternalDatabaseClient::VerifiedRuntime destinationRuntime =
        co_await std::move(startingDestination);
    run->requireAlive();

    setOperation(u"Exporting and restoring databases…"_s);
    const auto progress = [self = run->self](const QString &text) {
        if (self) {
            self->setOperation(text);
        }
    };
    EngineContext context{.root = run->root, .cancel = run->cancel, .progress = progress};
    QCoro::Task<> transferring =
        run->review.source.kind == ServiceKind::postgresql
            ? migratePostgres(*run->snapshot, *run->destination, destinationRuntime, run->recovery,
                              std::move(context))
            : migrateMySQL(*run->snapshot, *run->destination, snapshotRuntime, destinationRuntime,
                           run->recovery, *run->accounts, std::move(context));
    co_await std::move(transferring);
    run->requireAlive();
    QCoro::Task<> finishing = finishMigrated(run);
    co_await std::move(finishing);
}

QCoro::Task<ExternalDatabaseClient::VerifiedRuntime>
ServiceMigrationManager::startSnapshot(std::shared_ptr<MigrationRun> run)
{
    const std::optional<PostgresAuthPolicy> noPolicy;
    QCoro::Task<> starting = run->services->startProcess(*run->snapshot, true, noPolicy, run->cancel);
    co_await std::move(starting);
    run->requireAlive();
    requireRunning(*run->snapshot, run->cancel);
    const std::optional<QString> binary = run->services->executable(*run->snapshot);
    if (!binary) {
        throw KIVError(u"The migration snapshot runtime is unavailable."_s);
    }
    QCoro::Task<ExternalDatabaseClient::VerifiedRuntime> verifying =
        verifiedRuntime(*binary, run->snapshot->kind, run->cancel);
    co_return co_await std::move(verifying);
}

QCoro::Task<> ServiceMigrationManager::inspectSnapshot(std::shared_ptr<MigrationRun> run,
                                                       ExternalDatabaseClient::VerifiedRuntime runtime)
{
    const ServiceInstance snapshot = *run->snapshot;
    if (snapshot.kind == ServiceKind::postgresql) {
        QCoro::Task<ExternalDatabasePostgresAuthPolicy> inspecting =
            inspectPostgresAuthentication(snapshot, runtime, run->cancel);
        run->policy = co_await std::move(inspecting);
        co_return;
    }
    QCoro::Task<ExternalDatabaseAccountHandoff> inspecting =
        inspectMySQLAccounts(snapshot, runtime, run->cancel);
    run->accounts = co_await std::move(inspecting);
    const std::optional<int> major = majorOf(run->review.destinationRelease);
    if (snapshot.kind == ServiceKind::mysql && run->accounts->requiresMySQLNativePassword() && major &&
        *major >= 9) {
        throw KIVError(u"These database accounts use mysql_native_password, which MySQL 9 no longer "
                       u"supports. Choose MySQL 8.4, or update the accounts on the original server "
                       u"before migrating. The original database is unchanged."_s);
    }
}

QCoro::Task<ExternalDatabaseClient::VerifiedRuntime>
ServiceMigrationManager::startDestination(std::shared_ptr<MigrationRun> run)
{
    const ServiceMigrationReview &review = run->review;
    ServiceManager *services = run->services;
    run->destination = services->create(review.source.kind, review.destinationName, review.destinationPort,
                                        review.destinationVersion, false, review.source.managedUsername);
    run->journal.destination = run->destination->id;
    run->journal.write(run->recovery);
    services->reserveMigrationInstance(*run->destination);
    if (run->destination->kind == ServiceKind::mysql && review.destinationVersion == u"8.4"_s &&
        run->accounts && run->accounts->requiresMySQLNativePassword()) {
        enableNativePasswords(services->configurationPath(*run->destination));
    }
    std::optional<PostgresAuthPolicy> carried;
    if (run->policy) {
        carried = PostgresAuthPolicy{.carriedRules = run->policy->rules};
    }
    QCoro::Task<> starting = services->startProcess(*run->destination, true, carried, run->cancel);
    co_await std::move(starting);
    run->requireAlive();
    requireRunning(*run->destination, run->cancel);
    const std::optional<QString> binary = run->services->executable(*run->destination);
    if (!binary || canonicalPath(*binary) != run->review.destinationBinary) {
        throw KIVError(u"The destination runtime changed after review. The source is unchanged; review "
                       u"migration again."_s);
    }
    QCoro::Task<ExternalDatabaseClient::VerifiedRuntime> verifying =
        verifiedRuntime(*binary, run->destination->kind, run->cancel);
    co_return co_await std::move(verifying);
}

QCoro::Task<> ServiceMigrationManager::finishMigrated(std::shared_ptr<MigrationRun> run)
{
    setOperation(u"Stopping migrated servers…"_s);
    QCoro::Task<> stoppingDestination = run->services->stop(*run->destination);
    co_await std::move(stoppingDestination);
    if (!run->services) {
        throw CancellationError();
    }
    QCoro::Task<> stoppingSnapshot = run->services->stop(*run->snapshot);
    co_await std::move(stoppingSnapshot);
    if (!run->services) {
        throw CancellationError();
    }
    run->services->finishMigration(*run->snapshot);
    QCoro::Task<> removingSnapshot = run->services->remove(*run->snapshot, true);
    co_await std::move(removingSnapshot);
    run->snapshot.reset();
    if (!run->services) {
        throw CancellationError();
    }
    run->services->finishMigration(*run->destination);
    if (ServiceDatabaseCredentials::hasManagedMySQL(*run->destination, run->root)) {
        ServiceInstance marked = *run->destination;
        marked.usesPrivateDatabaseCredentials = true;
        run->services->update(marked);
        run->destination = marked;
    }
    FileCommit::writeAtomically(run->recovery + u"/migration.txt"_s,
                                report(run->review, *run->destination).toUtf8(), 0644);
    ServiceMigrationJournal::remove(run->recovery);
}

QCoro::Task<> ServiceMigrationManager::abandonMigration(std::shared_ptr<MigrationRun> run)
{
    if (run->services && run->destination) {
        QCoro::Task<> abandoning = removeMadeInstanceKeepingItsFolder(run->services, *run->destination);
        co_await std::move(abandoning);
    }
    if (run->services && run->snapshot) {
        QCoro::Task<> abandoning = removeMadeInstanceKeepingItsFolder(run->services, *run->snapshot);
        co_await std::move(abandoning);
    }
    try {
        ServiceMigrationJournal::remove(run->recovery);
    } catch (const std::exception &) {
        // The next start takes off the list what is still registered; the first error counts.
    }
}

} // namespace kiv
