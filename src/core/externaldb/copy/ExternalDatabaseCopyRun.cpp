#include "core/externaldb/copy/ExternalDatabaseCopyManager.h"

#include <exception>
#include <memory>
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
#include "core/services/instances/ServiceDatabaseCredentials.h"
#include "core/services/registry/ServiceManager.h"
#include "core/software/RuntimeFamily.h"

namespace kiv {

using namespace Qt::StringLiterals;

namespace {

const QString statusLine = u"Status: verified and running.\n"_s;
const QString copyRecoveryNotesName = u"/recovery.txt"_s;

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

/// What one copy has learnt so far, shared by its steps.
struct ExternalDatabaseCopyManager::CopyRun
{
    ExternalDatabaseCopyReview review;
    QString password;
    ExternalDatabaseClient::Context context;
    /// The source as read again before the copy.
    ExternalDatabaseCopyMetadata metadata;
    std::optional<ExternalDatabaseAccountHandoff> accounts;
    std::optional<QString> fingerprint;
    std::optional<ServiceInstance> instance;
    QString recovery;
    QString notes;
    std::optional<ExternalDatabaseCopyTarget> target;
};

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
    auto run = std::make_shared<CopyRun>(
        CopyRun{.review = std::move(review), .password = std::move(password), .context = clientContext()});
    QCoro::Task<> rechecking = recheckSource(run, cancel);
    co_await std::move(rechecking);
    requireAlive(self);
    QCoro::Task<> adding = addInstance(run, cancel);
    co_await std::move(adding);
    requireAlive(self);

    // From here on every failure takes the new instance away again.
    std::exception_ptr failure;
    std::optional<ServiceInstance> result;
    try {
        QCoro::Task<ServiceInstance> filling = fillInstance(run, cancel);
        result.emplace(co_await std::move(filling));
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        // The source is intact and the logical backups stay in the recovery folder: a half-made
        // copy nobody can reach any more would only take space.
        QCoro::Task<> undoing = removeMadeInstanceWithItsFolder(services, *run->instance);
        co_await std::move(undoing);
        std::rethrow_exception(failure);
    }
    co_return std::move(*result);
}

QCoro::Task<> ExternalDatabaseCopyManager::recheckSource(std::shared_ptr<CopyRun> run,
                                                         CancellationToken cancel)
{
    QPointer<ExternalDatabaseCopyManager> self(this);
    const ExternalDatabaseCopyReview &review = run->review;
    const ExternalDatabaseConnection &source = review.sourceConnection;
    // The source again, compared with what the user reviewed; nothing exists on our side yet.
    QCoro::Task<> snapshotCheck = ExternalDatabaseImportSource::validateSnapshotStillCurrent(source, cancel);
    co_await std::move(snapshotCheck);
    requireAlive(self);
    QCoro::Task<ExternalDatabaseProbe> signIn =
        ExternalDatabaseClient::test(source, run->password, run->context, cancel);
    const ExternalDatabaseProbe probe = co_await std::move(signIn);
    requireAlive(self);
    QCoro::Task<ExternalDatabaseCopyMetadata> inspecting =
        inspectSource(source, run->password, review.databases, run->context, cancel);
    run->metadata = co_await std::move(inspecting);
    requireAlive(self);
    if (review.preserveExistingConnections) {
        QCoro::Task<ExternalDatabaseAccountHandoff> reading = ExternalDatabaseAccountHandoff::inspect(
            source, run->password, run->context, std::nullopt, std::nullopt, cancel);
        run->accounts = co_await std::move(reading);
        requireAlive(self);
        run->fingerprint = run->accounts->fingerprint();
    }
    if (probe.version != review.sourceVersion || run->metadata.identity != review.identity ||
        run->metadata.compatibilitySignature() != review.sourceMetadata.compatibilitySignature() ||
        run->fingerprint != review.accountFingerprint) {
        throw KIVError(
            u"The source server, accounts, or schema changed after review. Review the copy again."_s);
    }
}

QCoro::Task<> ExternalDatabaseCopyManager::addInstance(std::shared_ptr<CopyRun> run, CancellationToken cancel)
{
    QPointer<ExternalDatabaseCopyManager> self(this);
    const ExternalDatabaseCopyReview &review = run->review;
    const ServiceKind kind = review.sourceConnection.kind;
    setOperation(u"Preparing "_s + title(kind) + u' ' + review.destinationVersion + u"…"_s);
    // The registry refuses a package older than the source's own release.
    QCoro::Task<ServiceInstance> adding =
        m_services->add(kind, review.destinationName, review.destinationPort, review.destinationVersion,
                        false, ExternalDatabaseCopyPolicy::numericVersion(review.sourceVersion), cancel,
                        ServiceManager::InstanceData::unfinishedCopy);
    run->instance = co_await std::move(adding);
    requireAlive(self);
}

QCoro::Task<ServiceInstance> ExternalDatabaseCopyManager::fillInstance(std::shared_ptr<CopyRun> run,
                                                                       CancellationToken cancel)
{
    QPointer<ExternalDatabaseCopyManager> self(this);
    m_services->reserveMigrationInstance(*run->instance);
    if (run->review.sourceConnection.kind != ServiceKind::postgresql) {
        adjustConfiguration(m_services->configurationPath(*run->instance), run->review, run->accounts);
    }
    cancel.throwIfCancelled();
    prepareRecovery(*run);
    QCoro::Task<> starting = startInstance(run, cancel);
    co_await std::move(starting);
    requireAlive(self);
    QCoro::Task<> preparing = prepareDestination(run, cancel);
    co_await std::move(preparing);
    requireAlive(self);
    QCoro::Task<> moving = moveAndVerify(run, cancel);
    co_await std::move(moving);
    requireAlive(self);
    QCoro::Task<> handing = handOverAccounts(run, cancel);
    co_await std::move(handing);
    requireAlive(self);
    cancel.throwIfCancelled();
    if (run->accounts) {
        // The source's accounts came along: the address shows the user's, not KIV's private one.
        ServiceDatabaseCredentials::rememberUserAccount(run->review.sourceConnection.username, *run->instance,
                                                        m_services->root());
    }
    const ServiceInstance finished = registerFinished(*run);
    ExternalDatabaseCopyFiles::writePrivate((run->notes + statusLine).toUtf8(),
                                            run->recovery + copyRecoveryNotesName);
    co_return finished;
}

void ExternalDatabaseCopyManager::prepareRecovery(CopyRun &run)
{
    run.recovery = m_services->root().file(u"database-imports/"_s + StoredJson::uuid(run.review.id));
    KIVPaths::ensureDirectory(run.recovery);
    // An existing folder may have been made with wider permissions.
    if (!QFile::setPermissions(run.recovery, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner)) {
        throw KIVError(u"The recovery folder could not be made private."_s);
    }
    setRecoveryDirectory(run.recovery);
    run.notes = recoveryNotes(run.review, run.instance->id);
    ExternalDatabaseCopyFiles::writePrivate(run.notes.toUtf8(), run.recovery + copyRecoveryNotesName);
}

QCoro::Task<> ExternalDatabaseCopyManager::startInstance(std::shared_ptr<CopyRun> run,
                                                         CancellationToken cancel)
{
    QPointer<ExternalDatabaseCopyManager> self(this);
    const ServiceInstance instance = *run->instance;
    const ServiceKind kind = instance.kind;
    setOperation(u"Starting the new database server…"_s);
    std::optional<PostgresAuthPolicy> authPolicy;
    if (kind == ServiceKind::postgresql && run->accounts && run->accounts->pgAuthPolicy) {
        authPolicy = PostgresAuthPolicy{run->accounts->pgAuthPolicy->rules};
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
    const QString &sourceVersion = run->review.sourceVersion;
    if (ExternalDatabaseCopyPolicy::compatibilityLine(release, kind) != run->review.destinationVersion) {
        throw KIVError(u"The installed runtime does not match the source database version. The source is "
                       u"unchanged."_s);
    }
    if (compareNumericText(ExternalDatabaseCopyPolicy::numericVersion(release),
                           ExternalDatabaseCopyPolicy::numericVersion(sourceVersion)) < 0) {
        throw KIVError(u"The installed "_s + title(kind) +
                       u" release is older than the source. Update the runtime before copying; KIV will not "
                       u"downgrade your database."_s);
    }
    run->target = ExternalDatabaseCopyTarget{instance, *program, m_services->root()};
}

QCoro::Task<> ExternalDatabaseCopyManager::prepareDestination(std::shared_ptr<CopyRun> run,
                                                              CancellationToken cancel)
{
    QPointer<ExternalDatabaseCopyManager> self(this);
    setOperation(u"Checking destination compatibility…"_s);
    QCoro::Task<> preparing = run->target->prepare(run->metadata, run->accounts.has_value(), cancel);
    co_await std::move(preparing);
    requireAlive(self);
    if (run->accounts) {
        QCoro::Task<> preparingAccounts = run->accounts->prepare(*run->target, cancel);
        co_await std::move(preparingAccounts);
        requireAlive(self);
    }
    QCoro::Task<ExternalDatabaseCopyMetadata> rereading = inspectSource(
        run->review.sourceConnection, run->password, run->review.databases, run->context, cancel);
    const ExternalDatabaseCopyMetadata again = co_await std::move(rereading);
    requireAlive(self);
    if (again.compatibilitySignature() != run->metadata.compatibilitySignature()) {
        throw KIVError(
            u"The source changed while preparing the runtime. Review the copy again; the source is "
            u"unchanged."_s);
    }
}

QCoro::Task<> ExternalDatabaseCopyManager::moveAndVerify(std::shared_ptr<CopyRun> run,
                                                         CancellationToken cancel)
{
    QPointer<ExternalDatabaseCopyManager> self(this);
    const ExternalDatabaseConnection &source = run->review.sourceConnection;
    const QStringList &databases = run->review.databases;
    QCoro::Task<std::vector<ExternalDatabaseCopyTable>> counting =
        ExternalDatabaseCopySource::inventory(source, run->password, databases, run->context, cancel);
    const std::vector<ExternalDatabaseCopyTable> sourceTables = co_await std::move(counting);
    requireAlive(self);
    QCoro::Task<> moving = exportAndRestore(run->review, run->password, *run->target, run->recovery, cancel);
    co_await std::move(moving);
    requireAlive(self);
    setOperation(u"Verifying tables and row counts…"_s);
    setProgress(0.9);
    QCoro::Task<std::vector<ExternalDatabaseCopyTable>> recounting =
        ExternalDatabaseCopySource::inventory(source, run->password, databases, run->context, cancel);
    const std::vector<ExternalDatabaseCopyTable> sourceAfter = co_await std::move(recounting);
    requireAlive(self);
    if (sourceAfter != sourceTables) {
        throw KIVError(
            u"The source changed while copying. Pause its applications and jobs, then try again. The "
            u"original is unchanged and recovery files were retained."_s);
    }
    QCoro::Task<std::vector<ExternalDatabaseCopyTable>> destinationCounting =
        run->target->inventory(databases, cancel);
    const std::vector<ExternalDatabaseCopyTable> destinationTables = co_await std::move(destinationCounting);
    requireAlive(self);
    if (destinationTables != sourceTables) {
        throw KIVError(
            u"The restored table inventory or row counts did not match the source. The original is "
            u"unchanged and recovery files were retained."_s);
    }
    QCoro::Task<> snapshotStill = ExternalDatabaseImportSource::validateSnapshotStillCurrent(source, cancel);
    co_await std::move(snapshotStill);
    requireAlive(self);
}

QCoro::Task<> ExternalDatabaseCopyManager::handOverAccounts(std::shared_ptr<CopyRun> run,
                                                            CancellationToken cancel)
{
    QPointer<ExternalDatabaseCopyManager> self(this);
    if (!run->accounts) {
        QCoro::Task<> permitting = run->target->applyPermissions(run->metadata, cancel);
        co_await std::move(permitting);
        requireAlive(self);
        co_return;
    }
    setOperation(u"Restoring database accounts and verifying access…"_s);
    QCoro::Task<ExternalDatabaseAccountHandoff> lastReading = ExternalDatabaseAccountHandoff::inspect(
        run->review.sourceConnection, run->password, run->context, std::nullopt, std::nullopt, cancel);
    const ExternalDatabaseAccountHandoff latest = co_await std::move(lastReading);
    requireAlive(self);
    if (!run->fingerprint || latest.fingerprint() != *run->fingerprint) {
        throw KIVError(u"The original account or authentication settings changed during import. Review this "
                       u"server again. KIV left the original installation unchanged."_s);
    }
    QCoro::Task<> finishing = run->accounts->finish(*run->target, run->review.databases, cancel);
    co_await std::move(finishing);
    requireAlive(self);
    QCoro::Task<> verifying = run->accounts->verify(*run->target, run->review.databases, cancel);
    co_await std::move(verifying);
    requireAlive(self);
}

ServiceInstance ExternalDatabaseCopyManager::registerFinished(const CopyRun &run)
{
    const ServiceInstance &instance = *run.instance;
    m_services->finishMigration(instance);
    const auto registered = [this, &instance]() -> std::optional<ServiceInstance> {
        for (const ServiceInstance &candidate : m_services->instances()) {
            if (candidate.id == instance.id) {
                return candidate;
            }
        }
        return std::nullopt;
    };
    if (run.accounts && instance.kind != ServiceKind::postgresql) {
        ServiceInstance updated = registered().value_or(instance);
        updated.usesPrivateDatabaseCredentials = true;
        m_services->update(updated);
    }
    m_services->setAutoStart(true, registered().value_or(instance));
    const std::optional<ServiceInstance> result = registered();
    if (!result) {
        throw KIVError(u"The new database service is unavailable."_s);
    }
    m_services->finishCopy(*result);
    return *result;
}

} // namespace kiv
