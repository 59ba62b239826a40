#include "core/upgrades/servicemigration/ServiceMigrationManager.h"

#include <exception>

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

QCoro::Task<ServiceInstance> ServiceMigrationManager::migrate(ServiceMigrationReview review,
                                                              CancellationToken cancel)
{
    WorkspaceCoexistence::require(m_services->root().path());
    if (m_isBusy) {
        throw KIVError(u"A database migration is already running."_s);
    }
    QPointer<ServiceMigrationManager> self(this);
    QPointer<ServiceManager> services(m_services);
    QCoro::Task<ServiceMigrationReview> reviewing = this->review(
        review.source, review.destinationVersion, review.destinationName, review.destinationPort, cancel);
    const ServiceMigrationReview fresh = co_await std::move(reviewing);
    if (!self || !services) {
        throw CancellationError();
    }
    if (fresh.sourceRelease != review.sourceRelease ||
        fresh.destinationRelease != review.destinationRelease || fresh.sourceBinary != review.sourceBinary ||
        fresh.destinationBinary != review.destinationBinary) {
        throw KIVError(u"The installed database versions changed. Review migration again."_s);
    }

    setBusy(true, u"Copying stopped source data…"_s);
    const ServiceInstance &source = review.source;
    const DataRoot root = services->root();
    std::optional<ServiceInstance> snapshot;
    // Written before anything is registered and kept until the end, so that a start after a crash
    // knows which services this migration left half made.
    ServiceMigrationJournal journal{.source = source.id, .sourceName = source.name};
    const QString recovery = recoveryFolder(root, review.id);
    try {
        KIVPaths::ensureDirectory(recovery);
        setRecoveryDirectory(recovery);
        journal.write(recovery);
        // Noted the moment it is registered: the copy of the source's data comes after.
        const auto noteSnapshot = [&journal, recovery](const ServiceInstance &made) {
            journal.snapshot = made.id;
            journal.write(recovery);
        };
        QCoro::Task<ServiceInstance> cloning = services->migrationSnapshot(source, noteSnapshot);
        snapshot = co_await std::move(cloning);
    } catch (...) {
        try {
            ServiceMigrationJournal::remove(recovery);
        } catch (const std::exception &) {
            // A clone that failed removed itself; the next start finds nothing registered to undo.
        }
        if (self) {
            setBusy(false, QString());
        }
        throw;
    }

    std::optional<ServiceInstance> destination;
    std::exception_ptr failure;
    try {
        const auto requireAlive = [&self, &services, &cancel] {
            cancel.throwIfCancelled();
            if (!self || !services) {
                throw CancellationError();
            }
        };
        requireAlive();
        const std::optional<PostgresAuthPolicy> noPolicy;
        QCoro::Task<> startingSnapshot = services->startProcess(*snapshot, true, noPolicy, cancel);
        co_await std::move(startingSnapshot);
        requireAlive();
        requireRunning(*snapshot, cancel);
        const std::optional<QString> snapshotBinary = services->executable(*snapshot);
        if (!snapshotBinary) {
            throw KIVError(u"The migration snapshot runtime is unavailable."_s);
        }
        QCoro::Task<ExternalDatabaseClient::VerifiedRuntime> verifyingSnapshot =
            verifiedRuntime(*snapshotBinary, snapshot->kind, cancel);
        const ExternalDatabaseClient::VerifiedRuntime snapshotRuntime = co_await std::move(verifyingSnapshot);
        requireAlive();

        std::optional<ExternalDatabasePostgresAuthPolicy> policy;
        std::optional<ExternalDatabaseAccountHandoff> accounts;
        if (snapshot->kind == ServiceKind::postgresql) {
            QCoro::Task<ExternalDatabasePostgresAuthPolicy> inspecting =
                inspectPostgresAuthentication(*snapshot, snapshotRuntime, cancel);
            policy = co_await std::move(inspecting);
        } else {
            QCoro::Task<ExternalDatabaseAccountHandoff> inspecting =
                inspectMySQLAccounts(*snapshot, snapshotRuntime, cancel);
            accounts = co_await std::move(inspecting);
            const std::optional<int> major = majorOf(review.destinationRelease);
            if (snapshot->kind == ServiceKind::mysql && accounts->requiresMySQLNativePassword() && major &&
                *major >= 9) {
                throw KIVError(u"These database accounts use mysql_native_password, which MySQL 9 no longer "
                               u"supports. Choose MySQL 8.4, or update the accounts on the original server "
                               u"before migrating. The original database is unchanged."_s);
            }
        }
        requireAlive();

        destination = services->create(source.kind, review.destinationName, review.destinationPort,
                                       review.destinationVersion, false, source.managedUsername);
        journal.destination = destination->id;
        journal.write(recovery);
        services->reserveMigrationInstance(*destination);
        if (destination->kind == ServiceKind::mysql && review.destinationVersion == u"8.4"_s && accounts &&
            accounts->requiresMySQLNativePassword()) {
            enableNativePasswords(services->configurationPath(*destination));
        }
        std::optional<PostgresAuthPolicy> carried;
        if (policy) {
            carried = PostgresAuthPolicy{.carriedRules = policy->rules};
        }
        QCoro::Task<> startingDestination = services->startProcess(*destination, true, carried, cancel);
        co_await std::move(startingDestination);
        requireAlive();
        requireRunning(*destination, cancel);
        const std::optional<QString> destinationBinary = services->executable(*destination);
        if (!destinationBinary || canonicalPath(*destinationBinary) != review.destinationBinary) {
            throw KIVError(u"The destination runtime changed after review. The source is unchanged; review "
                           u"migration again."_s);
        }
        QCoro::Task<ExternalDatabaseClient::VerifiedRuntime> verifyingDestination =
            verifiedRuntime(*destinationBinary, destination->kind, cancel);
        const ExternalDatabaseClient::VerifiedRuntime destinationRuntime =
            co_await std::move(verifyingDestination);
        requireAlive();

        setOperation(u"Exporting and restoring databases…"_s);
        const auto progress = [self](const QString &text) {
            if (self) {
                self->setOperation(text);
            }
        };
        EngineContext context{.root = root, .cancel = cancel, .progress = progress};
        QCoro::Task<> transferring =
            source.kind == ServiceKind::postgresql
                ? migratePostgres(*snapshot, *destination, destinationRuntime, recovery, std::move(context))
                : migrateMySQL(*snapshot, *destination, snapshotRuntime, destinationRuntime, recovery,
                               *accounts, std::move(context));
        co_await std::move(transferring);
        requireAlive();

        setOperation(u"Stopping migrated servers…"_s);
        QCoro::Task<> stoppingDestination = services->stop(*destination);
        co_await std::move(stoppingDestination);
        QCoro::Task<> stoppingSnapshot = services->stop(*snapshot);
        co_await std::move(stoppingSnapshot);
        if (!services) {
            throw CancellationError();
        }
        services->finishMigration(*snapshot);
        QCoro::Task<> removingSnapshot = services->remove(*snapshot, true);
        co_await std::move(removingSnapshot);
        snapshot.reset();
        if (!services) {
            throw CancellationError();
        }
        services->finishMigration(*destination);
        if (ServiceDatabaseCredentials::hasManagedMySQL(*destination, root)) {
            ServiceInstance marked = *destination;
            marked.usesPrivateDatabaseCredentials = true;
            services->update(marked);
            destination = marked;
        }
        FileCommit::writeAtomically(recovery + u"/migration.txt"_s, report(review, *destination).toUtf8(),
                                    0644);
        ServiceMigrationJournal::remove(recovery);
    } catch (...) {
        failure = std::current_exception();
    }

    if (failure) {
        if (services && destination) {
            QCoro::Task<> abandoning = removeMadeInstanceKeepingItsFolder(services, *destination);
            co_await std::move(abandoning);
        }
        if (services && snapshot) {
            QCoro::Task<> abandoning = removeMadeInstanceKeepingItsFolder(services, *snapshot);
            co_await std::move(abandoning);
        }
        try {
            ServiceMigrationJournal::remove(recovery);
        } catch (const std::exception &) {
            // The next start takes off the list what is still registered; the first error counts.
        }
    }
    if (self) {
        setBusy(false, QString());
    }
    if (services) {
        services->finishMigration(source);
    }
    if (failure) {
        std::rethrow_exception(failure);
    }
    co_return *destination;
}

} // namespace kiv
