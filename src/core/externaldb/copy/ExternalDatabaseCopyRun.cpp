#include "core/externaldb/copy/ExternalDatabaseCopyManager.h"

#include <exception>
#include <utility>

#include <QFile>
#include <QPointer>

#include "core/externaldb/connections/DatabaseServerRelease.h"
#include "core/externaldb/copy/ExternalDatabaseAccountHandoff.h"
#include "core/externaldb/copy/ExternalDatabaseCopyFiles.h"
#include "core/externaldb/copy/ExternalDatabaseCopyPolicy.h"
#include "core/externaldb/copy/ExternalDatabaseCopySource.h"
#include "core/externaldb/copy/ExternalDatabaseCopyTarget.h"
#include "core/externaldb/copy/ExternalDatabaseImportSource.h"
#include "core/externaldb/copy/MadeInstanceRemoval.h"
#include "core/foundation/CancellationError.h"
#include "core/foundation/KIVError.h"
#include "core/foundation/KIVPaths.h"
#include "core/foundation/StoredJson.h"
#include "core/services/registry/ServiceManager.h"
#include "core/software/RuntimeFamily.h"

namespace kiv {

using namespace Qt::StringLiterals;

namespace {

const QString statusLine = u"Status: verified and running.\n"_s;

/// Throws CancellationError once the manager is gone: the app is shutting down.
void requireAlive(const QPointer<ExternalDatabaseCopyManager> &self)
{
    if (!self) {
        throw CancellationError();
    }
}

QCoro::Task<ExternalDatabaseCopyMetadata> inspectSource(ExternalDatabaseConnection source, QString password,
                                                        QStringList databases,
                                                        ExternalDatabaseClient::Context context,
                                                        CancellationToken cancel)
{
    QCoro::Task<ExternalDatabaseCopyMetadata> inspecting =
        source.kind == ServiceKind::postgresql
            ? ExternalDatabaseCopySource::inspectPostgres(source, password, databases, context, cancel)
            : ExternalDatabaseCopySource::inspectMySQL(source, password, databases, context, cancel);
    co_return co_await std::move(inspecting);
}

/// The event scheduler stays off on the copy, so copied events do not run before the user
/// switches over; a MySQL 8.4 copy of native-password accounts needs the plugin back on.
void adjustConfiguration(const QString &path, const ExternalDatabaseCopyReview &review,
                         const std::optional<ExternalDatabaseAccountHandoff> &accounts)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        throw KIVError(u"The new database service’s configuration could not be read."_s);
    }
    QByteArray text = file.readAll();
    file.close();
    text += "\nevent_scheduler=OFF\n";
    if (review.sourceConnection.kind == ServiceKind::mysql && review.destinationVersion == u"8.4"_s &&
        accounts && accounts->requiresMySQLNativePassword()) {
        text += "mysql_native_password=ON\n";
    }
    ExternalDatabaseCopyFiles::writePrivate(text, path);
}

} // namespace

void ExternalDatabaseCopyManager::requireRunning(const ServiceInstance &instance,
                                                 const CancellationToken &cancel) const
{
    cancel.throwIfCancelled();
    if (m_services->status(instance.id).isRunning()) {
        return;
    }
    throw KIVError(m_services->lastError().value_or(u"The new database server could not start."_s));
}

QCoro::Task<ServiceInstance> ExternalDatabaseCopyManager::copy(ExternalDatabaseCopyReview review,
                                                               QString password, bool sourceWritesPaused,
                                                               CancellationToken cancel)
{
    // Up to the busy flag nothing suspends, so no other review or copy can slip in between.
    if (m_isBusy) {
        throw KIVError(u"A database copy is already running."_s);
    }
    if (!sourceWritesPaused) {
        throw KIVError(
            u"Pause the applications and jobs writing to these databases, then confirm before copying."_s);
    }
    if (review.preservesSourcePort) {
        validateHandoffPort(review.destinationPort, {});
    }
    validateDestination(review.destinationName, review.destinationPort);
    setBusy(true);
    setOperation(u"Rechecking the source…"_s);
    setProgress(std::nullopt);
    setRecoveryDirectory(std::nullopt);

    QPointer<ExternalDatabaseCopyManager> self(this);
    std::exception_ptr failure;
    std::optional<ServiceInstance> result;
    try {
        QCoro::Task<ServiceInstance> copying =
            runCopy(std::move(review), std::move(password), std::move(cancel));
        result.emplace(co_await std::move(copying));
    } catch (...) {
        failure = std::current_exception();
    }
    requireAlive(self);
    close();
    if (failure) {
        std::rethrow_exception(failure);
    }
    co_return std::move(*result);
}

QCoro::Task<ServiceInstance> ExternalDatabaseCopyManager::runCopy(ExternalDatabaseCopyReview review,
                                                                  QString password, CancellationToken cancel)
{
    QPointer<ExternalDatabaseCopyManager> self(this);
    const QPointer<ServiceManager> services(m_services);
    const ServiceKind kind = review.sourceConnection.kind;
    const ExternalDatabaseConnection &source = review.sourceConnection;
    const ExternalDatabaseClient::Context context = clientContext();

    // The source again, compared with what the user reviewed; nothing exists on our side yet.
    QCoro::Task<> snapshotCheck = ExternalDatabaseImportSource::validateSnapshotStillCurrent(source, cancel);
    co_await std::move(snapshotCheck);
    requireAlive(self);
    QCoro::Task<ExternalDatabaseProbe> signIn =
        ExternalDatabaseClient::test(source, password, context, cancel);
    const ExternalDatabaseProbe probe = co_await std::move(signIn);
    requireAlive(self);
    QCoro::Task<ExternalDatabaseCopyMetadata> inspecting =
        inspectSource(source, password, review.databases, context, cancel);
    const ExternalDatabaseCopyMetadata fresh = co_await std::move(inspecting);
    requireAlive(self);
    std::optional<ExternalDatabaseAccountHandoff> accounts;
    if (review.preserveExistingConnections) {
        QCoro::Task<ExternalDatabaseAccountHandoff> reading = ExternalDatabaseAccountHandoff::inspect(
            source, password, context, std::nullopt, std::nullopt, cancel);
        accounts = co_await std::move(reading);
        requireAlive(self);
    }
    const std::optional<QString> fingerprint =
        accounts ? std::optional<QString>(accounts->fingerprint()) : std::nullopt;
    if (probe.version != review.sourceVersion || fresh.identity != review.identity ||
        fresh.compatibilitySignature() != review.sourceMetadata.compatibilitySignature() ||
        fingerprint != review.accountFingerprint) {
        throw KIVError(
            u"The source server, accounts, or schema changed after review. Review the copy again."_s);
    }

    const DataRoot &root = m_services->root();
    const QString recovery = root.file(u"database-imports/"_s + StoredJson::uuid(review.id));
    setOperation(u"Preparing "_s + title(kind) + u' ' + review.destinationVersion + u"…"_s);
    // The registry refuses a package older than the source's own release.
    QCoro::Task<ServiceInstance> adding =
        m_services->add(kind, review.destinationName, review.destinationPort, review.destinationVersion,
                        false, ExternalDatabaseCopyPolicy::numericVersion(review.sourceVersion), cancel);
    const ServiceInstance instance = co_await std::move(adding);
    requireAlive(self);

    // From here on every failure takes the new instance away again.
    std::exception_ptr failure;
    std::optional<ServiceInstance> result;
    try {
        m_services->reserveMigrationInstance(instance);
        if (kind != ServiceKind::postgresql) {
            adjustConfiguration(m_services->configurationPath(instance), review, accounts);
        }
        cancel.throwIfCancelled();
        KIVPaths::ensureDirectory(recovery);
        // An existing folder may have been made with wider permissions.
        if (!QFile::setPermissions(recovery, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner)) {
            throw KIVError(u"The recovery folder could not be made private."_s);
        }
        setRecoveryDirectory(recovery);
        const QString notesPath = recovery + u"/recovery.txt"_s;
        const QString notes = recoveryNotes(review, instance.id);
        ExternalDatabaseCopyFiles::writePrivate(notes.toUtf8(), notesPath);

        setOperation(u"Starting the new database server…"_s);
        std::optional<PostgresAuthPolicy> authPolicy;
        if (kind == ServiceKind::postgresql && accounts && accounts->pgAuthPolicy) {
            authPolicy = PostgresAuthPolicy{accounts->pgAuthPolicy->rules};
        }
        QCoro::Task<> starting = m_services->startProcess(instance, true, authPolicy, cancel);
        co_await std::move(starting);
        requireAlive(self);
        requireRunning(instance, cancel);
        const std::optional<QString> program = m_services->executable(instance);
        if (!program) {
            throw KIVError(u"The new database runtime is unavailable."_s);
        }
        QCoro::Task<QString> asking = DatabaseServerRelease::of(*program, cancel);
        const QString release = co_await std::move(asking);
        requireAlive(self);
        if (ExternalDatabaseCopyPolicy::compatibilityLine(release, kind) != review.destinationVersion) {
            throw KIVError(u"The installed runtime does not match the source database version. The source is "
                           u"unchanged."_s);
        }
        if (compareNumericText(ExternalDatabaseCopyPolicy::numericVersion(release),
                               ExternalDatabaseCopyPolicy::numericVersion(review.sourceVersion)) < 0) {
            throw KIVError(
                u"The installed "_s + title(kind) +
                u" release is older than the source. Update the runtime before copying; KIV will not "
                u"downgrade your database."_s);
        }

        const ExternalDatabaseCopyTarget target{instance, *program, root};
        setOperation(u"Checking destination compatibility…"_s);
        QCoro::Task<> preparing = target.prepare(fresh, accounts.has_value(), cancel);
        co_await std::move(preparing);
        requireAlive(self);
        if (accounts) {
            QCoro::Task<> preparingAccounts = accounts->prepare(target, cancel);
            co_await std::move(preparingAccounts);
            requireAlive(self);
        }
        QCoro::Task<ExternalDatabaseCopyMetadata> rereading =
            inspectSource(source, password, review.databases, context, cancel);
        const ExternalDatabaseCopyMetadata again = co_await std::move(rereading);
        requireAlive(self);
        if (again.compatibilitySignature() != fresh.compatibilitySignature()) {
            throw KIVError(
                u"The source changed while preparing the runtime. Review the copy again; the source is "
                u"unchanged."_s);
        }

        QCoro::Task<std::vector<ExternalDatabaseCopyTable>> counting =
            ExternalDatabaseCopySource::inventory(source, password, review.databases, context, cancel);
        const std::vector<ExternalDatabaseCopyTable> sourceTables = co_await std::move(counting);
        requireAlive(self);
        QCoro::Task<> moving = exportAndRestore(review, password, target, recovery, cancel);
        co_await std::move(moving);
        requireAlive(self);
        setOperation(u"Verifying tables and row counts…"_s);
        setProgress(0.9);
        QCoro::Task<std::vector<ExternalDatabaseCopyTable>> recounting =
            ExternalDatabaseCopySource::inventory(source, password, review.databases, context, cancel);
        const std::vector<ExternalDatabaseCopyTable> sourceAfter = co_await std::move(recounting);
        requireAlive(self);
        if (sourceAfter != sourceTables) {
            throw KIVError(
                u"The source changed while copying. Pause its applications and jobs, then try again. The "
                u"original is unchanged and recovery files were retained."_s);
        }
        QCoro::Task<std::vector<ExternalDatabaseCopyTable>> destinationCounting =
            target.inventory(review.databases, cancel);
        const std::vector<ExternalDatabaseCopyTable> destinationTables =
            co_await std::move(destinationCounting);
        requireAlive(self);
        if (destinationTables != sourceTables) {
            throw KIVError(
                u"The restored table inventory or row counts did not match the source. The original is "
                u"unchanged and recovery files were retained."_s);
        }
        QCoro::Task<> snapshotStill =
            ExternalDatabaseImportSource::validateSnapshotStillCurrent(source, cancel);
        co_await std::move(snapshotStill);
        requireAlive(self);

        if (accounts) {
            setOperation(u"Restoring database accounts and verifying access…"_s);
            QCoro::Task<ExternalDatabaseAccountHandoff> lastReading = ExternalDatabaseAccountHandoff::inspect(
                source, password, context, std::nullopt, std::nullopt, cancel);
            const ExternalDatabaseAccountHandoff latest = co_await std::move(lastReading);
            requireAlive(self);
            if (!fingerprint || latest.fingerprint() != *fingerprint) {
                throw KIVError(
                    u"The original account or authentication settings changed during import. Review this "
                    u"server again. KIV left the original installation unchanged."_s);
            }
            QCoro::Task<> finishing = accounts->finish(target, review.databases, cancel);
            co_await std::move(finishing);
            requireAlive(self);
            QCoro::Task<> verifying = accounts->verify(target, review.databases, cancel);
            co_await std::move(verifying);
            requireAlive(self);
        } else {
            QCoro::Task<> permitting = target.applyPermissions(fresh, cancel);
            co_await std::move(permitting);
            requireAlive(self);
        }

        cancel.throwIfCancelled();
        m_services->finishMigration(instance);
        const auto registered = [this, &instance]() -> std::optional<ServiceInstance> {
            for (const ServiceInstance &candidate : m_services->instances()) {
                if (candidate.id == instance.id) {
                    return candidate;
                }
            }
            return std::nullopt;
        };
        if (accounts && kind != ServiceKind::postgresql) {
            ServiceInstance updated = registered().value_or(instance);
            updated.usesPrivateDatabaseCredentials = true;
            m_services->update(updated);
        }
        m_services->setAutoStart(true, registered().value_or(instance));
        result = registered();
        if (!result) {
            throw KIVError(u"The new database service is unavailable."_s);
        }
        ExternalDatabaseCopyFiles::writePrivate((notes + statusLine).toUtf8(), notesPath);
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        // The source is intact and the logical backups stay in the recovery folder: a half-made
        // copy nobody can reach any more would only take space.
        QCoro::Task<> undoing = removeMadeInstanceWithItsFolder(services, instance);
        co_await std::move(undoing);
        std::rethrow_exception(failure);
    }
    co_return std::move(*result);
}

} // namespace kiv
