#include "core/services/registry/ServiceManager.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <QFileInfo>
#include <QPointer>

#include "core/foundation/BackgroundWork.h"
#include "core/foundation/BoundedFile.h"
#include "core/foundation/CancellationError.h"
#include "core/foundation/CanonicalPath.h"
#include "core/foundation/FaultInjection.h"
#include "core/foundation/FileDescriptor.h"
#include "core/foundation/FolderEntries.h"
#include "core/foundation/KIVError.h"
#include "core/foundation/KIVPaths.h"
#include "core/foundation/ProcessRunner.h"
#include "core/foundation/RunCompletion.h"
#include "core/foundation/Sha256.h"
#include "core/foundation/SystemError.h"
#include "core/services/engines/LegacyPostgresRuntime.h"
#include "core/services/engines/ServiceEngine.h"
#include "core/services/engines/ServiceEngineSource.h"
#include "core/services/engines/ServiceRuntimeMigrationVerification.h"
#include "core/services/engines/ServiceRuntimeVersion.h"
#include "core/services/instances/ServiceDataSafety.h"
#include "core/services/instances/ServiceInstanceFolder.h"
#include "core/services/instances/ServicePrivateFile.h"
#include "core/services/processes/PostgresRoles.h"
#include "core/services/processes/PostgresRuntimeEnvironment.h"
#include "core/services/processes/ServiceAccountAccess.h"
#include "core/services/processes/ServiceLaunchConfiguration.h"
#include "core/services/processes/ServiceOwnProcesses.h"
#include "core/services/processes/ServiceProcess.h"
#include "core/services/processes/ServiceReadiness.h"
#include "core/services/processes/ServiceTLS.h"
#include "core/services/registry/ServiceLegacyRuntimeMigration.h"
#include "core/services/registry/ServiceRuntimeUpdater.h"

namespace kiv {

using namespace Qt::StringLiterals;

namespace {

const QString identityMismatch = u"The saved runtime identity does not match this service."_s;
const QString packageChanged =
    u"The exact signed runtime for this service is unavailable or changed. Its database was left untouched."_s;
const QString legacyChanged = u"The recorded existing runtime changed or is missing. Restore that runtime "
                              u"before starting this database; KIV left its data untouched."_s;

bool isSQLKind(ServiceKind kind)
{
    return kind == ServiceKind::mysql || kind == ServiceKind::mariaDB || kind == ServiceKind::postgresql;
}

void writeAccessRules(const QString &path, const QByteArray &rules)
{
    ServicePrivateFile::write(
        path, rules,
        u"The access rules of the PostgreSQL server were replaced by a link or another "
        u"file. KIV left them untouched."_s,
        u"The access rules of the PostgreSQL server changed while they were being saved. "
        u"Retry the operation."_s);
}

} // namespace

ServiceRuntimeBinding ServiceManager::bindingOf(const PrebuiltServiceDownload::Package &package)
{
    return {.packageID = package.id,
            .kind = package.kind,
            .version = package.version,
            .compatibilityLine = package.compatibilityLine,
            .legacyExecutable = std::nullopt,
            .legacySHA256 = std::nullopt};
}

void ServiceManager::requireCurrent(const QUuid &instance, const QUuid &generation,
                                    const CancellationToken &cancel) const
{
    cancel.throwIfCancelled();
    if (!isCurrent(instance, generation) || status(instance).phase != ServiceStatus::Phase::starting) {
        throw CancellationError();
    }
}

void ServiceManager::setRuntimeMigration(const QUuid &instance,
                                         std::optional<ServiceRuntimeMigrationState> state)
{
    const auto found = m_runtimeMigrations.find(instance);
    if (!state) {
        if (found != m_runtimeMigrations.end()) {
            m_runtimeMigrations.erase(found);
            Q_EMIT changed();
        }
        return;
    }
    if (found != m_runtimeMigrations.end() && found->second == *state) {
        return;
    }
    if (state->isPreparing() && (found == m_runtimeMigrations.end() || !found->second.isPreparing())) {
        ++m_runtimeUpgradeAttempts[instance];
    }
    m_runtimeMigrations[instance] = std::move(*state);
    Q_EMIT changed();
}

int ServiceManager::runtimeUpgradeAttempts(const QUuid &instance) const
{
    const auto found = m_runtimeUpgradeAttempts.find(instance);
    return found == m_runtimeUpgradeAttempts.end() ? 0 : found->second;
}

std::optional<QString> ServiceManager::runtimeUpgradeOutcome(const QUuid &instance, int attemptsBefore) const
{
    const auto state = m_runtimeMigrations.find(instance);
    if (runtimeUpgradeAttempts(instance) == attemptsBefore || state == m_runtimeMigrations.end() ||
        state->second.isPreparing()) {
        return std::nullopt;
    }
    if (state->second.phase == ServiceRuntimeMigrationState::Phase::complete) {
        return u"The runtime upgrade finished, and the service runs on KIV’s standalone runtime."_s;
    }
    return state->second.text;
}

QCoro::Task<> ServiceManager::start(ServiceInstance instance, CancellationToken cancel)
{
    co_await startProcess(std::move(instance), false, std::nullopt, std::move(cancel));
}

QCoro::Task<> ServiceManager::startProcess(ServiceInstance requested, bool allowsReservation,
                                           std::optional<PostgresAuthPolicy> postgresAuthPolicy,
                                           CancellationToken cancel)
{
    // Admission runs without suspending, so two starts of one instance cannot both pass it.
    const QUuid id = requested.id;
    const bool finishingMaintenance = allowsReservation && m_reservedInstances.contains(id);
    if (!finishingMaintenance) {
        try {
            coexistenceGuard();
        } catch (const KIVError &refusal) {
            setStatus(id, ServiceStatus::failed(refusal.message()));
            setLastError(refusal.message());
            co_return;
        }
    }
    if (cancel.isCancelled()) {
        co_return;
    }
    const ServiceInstance *registered = find(id);
    if (!registered || m_processes.contains(id) || m_activeStarts.contains(id) ||
        (m_reservedInstances.contains(id) && !allowsReservation) || m_stoppingInstances.contains(id) ||
        status(id).phase == ServiceStatus::Phase::starting) {
        co_return;
    }
    const ServiceInstance instance = *registered;
    const QUuid generation = QUuid::createUuid();
    m_generations[id] = generation;
    m_activeStarts.insert(id);
    setStatus(id, ServiceStatus::starting());
    setLastError(std::nullopt);
    Q_EMIT changed();

    QPointer<ServiceManager> self(this);
    std::exception_ptr failure;
    try {
        co_await runPipeline(instance, generation, finishingMaintenance, std::move(postgresAuthPolicy),
                             cancel);
    } catch (...) {
        failure = std::current_exception();
    }
    if (!self) {
        co_return;
    }
    if (failure) {
        co_await settleFailedStart(instance, failure, generation, cancel.isCancelled(), finishingMaintenance);
        if (!self) {
            co_return;
        }
    }
    m_activeStarts.erase(id);
    m_gracefulRuntimeStops.erase(id);
    Q_EMIT changed();
}

QCoro::Task<> ServiceManager::runPipeline(ServiceInstance instance, QUuid generation,
                                          bool finishingMaintenance, std::optional<PostgresAuthPolicy> policy,
                                          CancellationToken cancel)
{
    const QUuid id = instance.id;
    const QString folder = directory(instance);
    QPointer<ServiceManager> self(this);
    const auto current = [&] {
        if (!self) {
            throw CancellationError();
        }
        requireCurrent(id, generation, cancel);
    };

    // Refused before anything runs: as root, every server needs its account.
    ServiceAccount::required(instance.kind);
    // A server of this instance that a killed KIV left running would hold its data and port.
    co_await stopLeftoverServer(instance);
    current();
    // Until the launch, the steps leave the data alone: they look only for a running server's
    // marks, and every process is looked at once, right before the launch. The lock table waits
    // for the kernel at its first read: that wait passes beside the steps before the data is read.
    ServiceDataSafety::readLockTableAhead();
    co_await ServiceDataSafety::requireNotInUse(folder, cancel,
                                                ServiceDataSafety::Scan::serverMarksBeforeData);
    current();
    requirePortsFree(instance);

    QCoro::Task<PreparedRuntime> preparing =
        prepareTracked(instance, generation, finishingMaintenance, std::move(policy), cancel);
    const PreparedRuntime prepared = co_await std::move(preparing);
    current();
    // A first start's staged data is written to disk beside the last look at every process: the
    // look reads no file of it, and only the rename after both makes it the data.
    QCoro::Task<> flushing = flushStagedData(instance.kind, prepared.stagedData);
    std::exception_ptr failure;
    try {
        co_await ServiceDataSafety::requireNotInUse(folder, cancel);
    } catch (...) {
        failure = std::current_exception();
    }
    try {
        co_await std::move(flushing);
    } catch (...) {
        if (!failure) {
            failure = std::current_exception();
        }
    }
    if (failure) {
        std::rethrow_exception(failure);
    }
    current();

    // From the launch on, a server that ends by itself fails this start rather than cancelling
    // it: an upgrade tried on it is undone and the previous runtime started again.
    const auto stillRunning = [&] {
        if (!self || cancel.isCancelled() || !isCurrent(id, generation)) {
            throw CancellationError();
        }
        const ServiceStatus now = status(id);
        if (now.phase == ServiceStatus::Phase::failed) {
            throw KIVError(now.message);
        }
        if (now.phase != ServiceStatus::Phase::starting) {
            throw KIVError(title(instance.kind) +
                           u" stopped by itself right after it started. Open its log for "
                           u"details."_s);
        }
    };
    QCoro::Task<> launching = launchPreparedRuntime(instance, prepared.binary, generation,
                                                    finishingMaintenance, cancel, prepared.stagedData);
    co_await std::move(launching);
    stillRunning();
    if (prepared.migration) {
        FaultInjection::exitAt("runtime-upgrade.tried-server-started");
        setRuntimeMigration(id,
                            ServiceRuntimeMigrationState::preparing(u"Checking the upgraded database…"_s));
        co_await ServiceRuntimeMigrationVerification::verify(instance, prepared.binary, m_context.root,
                                                             cancel);
        stillRunning();
        ServiceRuntimeMigrationStore::commit(*prepared.migration, folder);
        setRuntimeMigration(id, ServiceRuntimeMigrationState::complete());
    }
    setStatus(id, ServiceStatus::running());
}

void ServiceManager::requirePortsFree(const ServiceInstance &instance)
{
    for (const int port : instance.ports()) {
        if (port >= 1 && port <= 65535 && portIsOpen(port)) {
            throw KIVError(
                u"Port %1 is already in use. KIV left the existing process untouched."_s.arg(port));
        }
    }
}

QCoro::Task<ServiceManager::PreparedRuntime>
ServiceManager::prepareTracked(ServiceInstance instance, QUuid generation, bool finishingMaintenance,
                               std::optional<PostgresAuthPolicy> policy, CancellationToken cancel)
{
    const QUuid id = instance.id;
    QPointer<ServiceManager> self(this);
    // The preparation has a cancellation of its own, so that a stop can end it and wait for it.
    Preparation preparation{.cancel = CancellationToken(), .done = std::make_shared<RunCompletion>()};
    const CancellationToken::Registration forwarding =
        cancel.onCancel([token = preparation.cancel] { token.cancel(); });
    m_preparationTasks[id] = preparation;
    std::exception_ptr preparationFailure;
    PreparedRuntime prepared;
    try {
        prepared =
            co_await prepareStart(instance, finishingMaintenance, std::move(policy), preparation.cancel);
    } catch (...) {
        preparationFailure = std::current_exception();
    }
    preparation.done->finish();
    if (!self) {
        throw CancellationError();
    }
    if (const auto entry = m_preparationTasks.find(id); entry != m_preparationTasks.end() &&
                                                        entry->second.done == preparation.done &&
                                                        isCurrent(id, generation)) {
        m_preparationTasks.erase(entry);
    }
    if (preparationFailure) {
        std::rethrow_exception(preparationFailure);
    }
    co_return prepared;
}

QCoro::Task<ServiceManager::PreparedRuntime>
ServiceManager::prepareStart(ServiceInstance instance, bool finishingMaintenance,
                             std::optional<PostgresAuthPolicy> policy, CancellationToken cancel)
{
    // Rules from outside are for a new migration destination only, and refused before anything
    // of the instance is prepared.
    if (policy && (!finishingMaintenance || instance.kind != ServiceKind::postgresql)) {
        throw KIVError(u"Authentication policy can only be installed for a reserved PostgreSQL migration."_s);
    }
    const QString folder = directory(instance);
    QPointer<ServiceManager> self(this);
    PreparedRuntime prepared = co_await prepareRuntime(instance, cancel);
    cancel.throwIfCancelled();
    co_await ServiceDataSafety::requireNotInUse(folder, cancel,
                                                ServiceDataSafety::Scan::serverMarksBeforeData);
    if (!self) {
        throw CancellationError();
    }
    ServiceInstanceFolder::createConfiguration(m_context.root, instance);
    if (instance.tlsEnabled) {
        ServiceTLS::validate(instance, m_context.root);
    }
    co_await ServiceEngine::validate(instance.kind, prepared.binary, folder, cancel,
                                     ServiceDataSafety::Scan::serverMarks);
    if (!self) {
        throw CancellationError();
    }
    // The look right before the launch reads the lock table.
    const std::optional<QString> staged = co_await prepareData(
        instance, prepared.binary, cancel, ServiceDataSafety::Scan::serverMarksBeforeData);
    prepared.stagedData = staged;
    if (instance.kind == ServiceKind::postgresql && !policy) {
        const QString rules = prepared.stagedData.value_or(folder + u"/data"_s) + u"/pg_hba.conf"_s;
        // Rules KIV wrote earlier or an earlier KIV's trust for everyone: only a missing file is
        // left alone, for the server to refuse in its own words.
        if (entryExists(rules)) {
            const std::optional<QByteArray> updated = PostgresRoles::updatedAccessRules(
                BoundedFile::read(rules, 1'000'000), instance.managedUsername);
            if (updated) {
                co_await ServiceDataSafety::requireNotInUse(folder, cancel);
                if (!self) {
                    throw CancellationError();
                }
                writeAccessRules(rules, *updated);
            }
        }
    }
    if (policy) {
        // The access rules are written into the data: every process is looked at first.
        co_await ServiceDataSafety::requireNotInUse(folder, cancel);
        if (!self) {
            throw CancellationError();
        }
        writeAccessRules(prepared.stagedData.value_or(folder + u"/data"_s) + u"/pg_hba.conf"_s,
                         policy->contents(instance.managedUsername).toUtf8());
    }
    co_return prepared;
}

QCoro::Task<> ServiceManager::settleFailedStart(ServiceInstance instance, std::exception_ptr error,
                                                QUuid generation, bool cancelled, bool finishingMaintenance)
{
    const QUuid id = instance.id;
    if (isCurrent(id, generation)) {
        m_preparationTasks.erase(id);
    }
    bool isCancellation = cancelled || !isCurrent(id, generation);
    QString message;
    try {
        std::rethrow_exception(error);
    } catch (const CancellationError &) {
        isCancellation = true;
    } catch (const std::exception &failure) {
        message = describeError(failure);
    }
    const auto migration = m_runtimeMigrations.find(id);
    const bool wasPreparing = migration != m_runtimeMigrations.end() && migration->second.isPreparing();

    QPointer<ServiceManager> self(this);
    std::optional<QString> recoveryFailure;
    bool restarted = false;
    try {
        restarted = co_await restorePreviousRuntime(instance, message, generation, isCancellation,
                                                    wasPreparing, finishingMaintenance);
    } catch (const std::exception &failure) {
        recoveryFailure = describeError(failure);
    }
    if (!self) {
        co_return;
    }
    if (recoveryFailure) {
        co_await terminate(instance);
        if (!self) {
            co_return;
        }
        setRuntimeMigration(id, ServiceRuntimeMigrationState::failed(
                                    u"The runtime upgrade could not complete or recover automatically. "_s +
                                    *recoveryFailure));
        if (isCurrent(id, generation)) {
            setStatus(id, ServiceStatus::failed(*recoveryFailure));
            setLastError(*recoveryFailure);
        }
        co_return;
    }
    if (restarted || !isCurrent(id, generation)) {
        co_return;
    }
    if (isCancellation) {
        setStatus(id, ServiceStatus::stopped());
    } else {
        setStatus(id, ServiceStatus::failed(message));
        setLastError(message);
    }
}

QCoro::Task<bool> ServiceManager::restorePreviousRuntime(ServiceInstance instance, QString error,
                                                         QUuid generation, bool isCancellation,
                                                         bool wasPreparing, bool finishingMaintenance)
{
    const QUuid id = instance.id;
    const QString folder = directory(instance);
    if (wasPreparing) {
        // The upgraded server works on the copy: it must shut down by itself, never be killed.
        m_gracefulRuntimeStops.insert(id);
    }
    QPointer<ServiceManager> self(this);
    co_await terminate(instance);
    if (!self) {
        co_return false;
    }
    if (!wasPreparing) {
        m_gracefulRuntimeStops.erase(id);
        co_return false;
    }
    try {
        co_await ServiceDataSafety::requireNotInUse(folder);
        ServiceRuntimeMigrationStore::rollback(folder);
        const QString message = u"Runtime upgrade did not finish. "_s +
                                (error.isEmpty() ? QString::fromUtf8(CancellationError().what()) : error);
        ServiceRuntimeMigrationStore::writeFailure(message, folder);
        setRuntimeMigration(id, ServiceRuntimeMigrationState::failedUsingExisting(
                                    message + u" Using the existing runtime."_s));
        if (isCancellation || !isCurrent(id, generation)) {
            m_gracefulRuntimeStops.erase(id);
            co_return false;
        }
        const auto record = ServiceRuntimeRecordStore::read(ServiceRuntimeRecordStore::bindingName, folder);
        if (!record) {
            throw KIVError(u"The previous runtime identity is unavailable. The original database is retained "
                           u"for recovery."_s);
        }
        const QString binary =
            co_await verifiedExecutable(record->get<ServiceRuntimeBinding>(), instance, {});
        co_await ServiceEngine::validate(instance.kind, binary, folder);
        const std::optional<QString> staged = co_await prepareData(instance, binary);
        QCoro::Task<> flushing = flushStagedData(instance.kind, staged);
        co_await std::move(flushing);
        if (!self) {
            co_return false;
        }
        setStatus(id, ServiceStatus::starting());
        QCoro::Task<> relaunching = launchPreparedRuntime(instance, binary, generation, finishingMaintenance,
                                                          CancellationToken(), staged);
        co_await std::move(relaunching);
        if (!self) {
            co_return false;
        }
        setStatus(id, ServiceStatus::running());
        m_gracefulRuntimeStops.erase(id);
        co_return true;
    } catch (...) {
        if (self) {
            m_gracefulRuntimeStops.erase(id);
        }
        throw;
    }
}

QCoro::Task<ServiceManager::PreparedRuntime> ServiceManager::prepareRuntime(ServiceInstance instance,
                                                                            CancellationToken cancel)
{
    ServiceInstanceFolder::createConfiguration(m_context.root, instance);
    const QString folder = directory(instance);
    QPointer<ServiceManager> self(this);
    co_await ServiceDataSafety::requireNotInUse(folder, cancel,
                                                ServiceDataSafety::Scan::serverMarksBeforeData);
    if (!self) {
        throw CancellationError();
    }
    ServiceRuntimeRecordStore::removeLeftovers(
        {ServiceRuntimeRecordStore::bindingName, ServiceRuntimeRecordStore::policyName,
         ServiceRuntimeMigrationStore::journalName, ServiceRuntimeMigrationStore::failureName,
         ServiceEngine::recordName},
        folder);
    if (const auto journal = ServiceRuntimeMigrationStore::readJournal(folder);
        journal && (journal->phase == ServiceRuntimeMigrationStore::Phase::prepared ||
                    journal->phase == ServiceRuntimeMigrationStore::Phase::testing)) {
        // The app stopped in the middle of an upgrade: the original data comes back first, once
        // every process has been looked at.
        co_await ServiceDataSafety::requireNotInUse(folder, cancel);
        if (!self) {
            throw CancellationError();
        }
        setRuntimeMigration(instance.id, ServiceRuntimeMigrationState::preparing(
                                             u"Recovering an interrupted runtime upgrade…"_s));
        ServiceRuntimeMigrationStore::rollback(folder);
        const QString message =
            u"The interrupted runtime upgrade was recovered. Using the existing runtime."_s;
        ServiceRuntimeMigrationStore::writeFailure(message, folder);
        setRuntimeMigration(instance.id, ServiceRuntimeMigrationState::failedUsingExisting(message));
    }
    std::optional<ServiceRuntimeBinding> binding;
    if (const auto record = ServiceRuntimeRecordStore::read(ServiceRuntimeRecordStore::bindingName, folder)) {
        binding = record->get<ServiceRuntimeBinding>();
    } else {
        binding = co_await m_legacyMigration->pinExisting(instance, cancel);
        if (!self) {
            throw CancellationError();
        }
        if (!binding) {
            if (ServiceRuntimeMigrationStore::hasData(folder)) {
                throw KIVError(
                    u"The existing runtime could not be identified. KIV left this database untouched; "
                    u"restore its previous runtime before upgrading."_s);
            }
            co_return co_await installFreshRuntime(instance, cancel);
        }
    }
    if (binding->kind != instance.kind) {
        throw KIVError(u"The recorded runtime does not match this service."_s);
    }
    const QString binary = co_await verifiedExecutable(*binding, instance, cancel);
    if (!self) {
        throw CancellationError();
    }
    std::optional<PrebuiltServiceDownload::InstalledRuntime> requested =
        m_runtimeUpdater->requestedRuntime(instance.id);
    if (!requested) {
        if (binding->packageID) {
            co_return PreparedRuntime{binary, std::nullopt};
        }
        // A failed automatic upgrade is not repeated on every start, only when the user retries.
        if (!m_legacyMigration->isRetrying(instance.id) &&
            ServiceRuntimeRecordStore::read(ServiceRuntimeMigrationStore::failureName, folder)) {
            co_return PreparedRuntime{binary, std::nullopt};
        }
    }
    co_return co_await prepareUpgrade(instance, *binding, std::move(requested), cancel);
}

QCoro::Task<ServiceManager::PreparedRuntime> ServiceManager::installFreshRuntime(ServiceInstance instance,
                                                                                 CancellationToken cancel)
{
    // A fresh instance: the signed package of the version it needs, bound from now on.
    const QString folder = directory(instance);
    QPointer<ServiceManager> self(this);
    const QString version = requiredVersion(instance);
    co_await ensureInstalled(instance.kind, version, std::nullopt, cancel);
    if (!self) {
        throw CancellationError();
    }
    ServiceEngineSource *engines = m_context.engines;
    auto lookingUp = [engines, kind = instance.kind, version] {
        return engines->installed(kind, version, std::nullopt, true);
    };
    const std::optional<PrebuiltServiceDownload::InstalledRuntime> runtime =
        co_await runInBackground(std::move(lookingUp));
    cancel.throwIfCancelled();
    if (!self) {
        throw CancellationError();
    }
    if (!runtime) {
        throw KIVError(u"The signed service runtime is unavailable."_s);
    }
    ServiceRuntimeRecordStore::write(nlohmann::json(bindingOf(runtime->package)),
                                     ServiceRuntimeRecordStore::bindingName, folder);
    m_authenticatedRuntimes[runtime->package.id] = *runtime;
    co_return PreparedRuntime{runtime->executable(), std::nullopt};
}

QCoro::Task<ServiceManager::PreparedRuntime>
ServiceManager::prepareUpgrade(ServiceInstance instance, ServiceRuntimeBinding source,
                               std::optional<PrebuiltServiceDownload::InstalledRuntime> target,
                               CancellationToken cancel)
{
    const QUuid id = instance.id;
    const QString folder = directory(instance);
    QPointer<ServiceManager> self(this);
    m_gracefulRuntimeStops.insert(id);
    setRuntimeMigration(
        id, ServiceRuntimeMigrationState::preparing(u"Downloading a compatible standalone runtime…"_s));
    if (!target) {
        target = co_await m_legacyMigration->candidate(source, instance, cancel);
        if (!self) {
            throw CancellationError();
        }
    }
    const ServiceRuntimeBinding targetBinding = bindingOf(target->package);
    requireCompatible(source, targetBinding);
    const QString binary = co_await verifiedExecutable(targetBinding, instance, cancel);
    cancel.throwIfCancelled();
    co_await ServiceDataSafety::requireNotInUse(folder, cancel);
    if (!self) {
        throw CancellationError();
    }
    // How much room the copy takes is said before it is made.
    auto measuring = [folder] { return ServiceRuntimeMigrationStore::dataSize(folder); };
    const std::int64_t size = co_await runInBackground(std::move(measuring));
    if (!self) {
        throw CancellationError();
    }
    setRuntimeMigration(
        id, ServiceRuntimeMigrationState::preparing(u"Keeping a private copy of the stopped database ("_s +
                                                    ServiceRuntimeMigrationStore::sizeText(size) + u")…"_s));
    auto copying = [folder, source, targetBinding, cancel] {
        return ServiceRuntimeMigrationStore::prepare(folder, source, targetBinding, cancel);
    };
    ServiceRuntimeMigrationStore::Journal journal = co_await runInBackground(std::move(copying));
    if (!self) {
        throw CancellationError();
    }
    try {
        cancel.throwIfCancelled();
        co_await ServiceDataSafety::requireNotInUse(folder, cancel);
        journal = ServiceRuntimeMigrationStore::activate(journal, folder);
    } catch (...) {
        // Nothing runs on the copy yet: the failure handling of the start puts it all back.
        throw;
    }
    setRuntimeMigration(id, ServiceRuntimeMigrationState::preparing(
                                u"Starting the standalone runtime with the private copy…"_s));
    co_return PreparedRuntime{binary, journal};
}

void ServiceManager::requireCompatible(const ServiceRuntimeBinding &source,
                                       const ServiceRuntimeBinding &target)
{
    ServiceRuntimeCompatibility::requireCompatible(source, target);
}

QCoro::Task<QString> ServiceManager::verifiedExecutable(ServiceRuntimeBinding binding,
                                                        ServiceInstance instance, CancellationToken cancel)
{
    bool lineMatches = false;
    try {
        lineMatches = PrebuiltServiceDownload::compatibilityLine(binding.version, binding.kind) ==
                      binding.compatibilityLine;
    } catch (const KIVError &) {
        throw;
    }
    if (binding.kind != instance.kind || !lineMatches) {
        throw KIVError(identityMismatch);
    }
    QPointer<ServiceManager> self(this);
    if (binding.packageID) {
        ServiceEngineSource *engines = m_context.engines;
        // A package whose files changed since it was installed is refused by the package's own
        // check; for this service that is the same fault as a missing or another package.
        auto verifying = [engines, binding]() -> std::optional<PrebuiltServiceDownload::InstalledRuntime> {
            try {
                return engines->installedPackage(*binding.packageID, binding.kind, true);
            } catch (const CancellationError &) {
                throw;
            } catch (const std::exception &) {
                throw KIVError(packageChanged);
            }
        };
        const std::optional<PrebuiltServiceDownload::InstalledRuntime> runtime =
            co_await runInBackground(std::move(verifying));
        cancel.throwIfCancelled();
        if (!self) {
            throw CancellationError();
        }
        if (!runtime || bindingOf(runtime->package) != binding) {
            throw KIVError(packageChanged);
        }
        m_authenticatedRuntimes[runtime->package.id] = *runtime;
        co_return runtime->executable();
    }
    if (!binding.legacyExecutable || !binding.legacySHA256) {
        throw KIVError(legacyChanged);
    }
    const QString path = *binding.legacyExecutable;
    auto checking = [path, cancel] {
        if (legacyProgramPath(path) != path || !KIVPaths::isIndependentExecutable(path)) {
            return QString();
        }
        return ServiceRuntimeMigrationStore::sha256(path, cancel);
    };
    const QString digest = co_await runInBackground(std::move(checking));
    cancel.throwIfCancelled();
    if (digest.isEmpty() || digest != *binding.legacySHA256) {
        throw KIVError(legacyChanged);
    }
    co_return path;
}

QCoro::Task<ServiceRuntimeBinding>
ServiceManager::recordLegacyRuntime(QString executable, ServiceInstance instance, CancellationToken cancel)
{
    const QString path = legacyProgramPath(executable);
    const QString folder = directory(instance);
    QPointer<ServiceManager> self(this);
    auto digesting = [path, cancel] { return ServiceRuntimeMigrationStore::sha256(path, cancel); };
    const QString digest = co_await runInBackground(std::move(digesting));
    cancel.throwIfCancelled();
    const std::optional<QString> version = co_await ServiceRuntimeVersion::probe(instance.kind, path, 10);
    if (!self) {
        throw CancellationError();
    }
    if (!version) {
        throw KIVError(
            u"KIV could not identify this existing runtime's exact version. Its data was left untouched."_s);
    }
    QString line;
    try {
        line = PrebuiltServiceDownload::compatibilityLine(*version, instance.kind);
    } catch (const KIVError &) {
        // Left empty: the check of the binding below names the version it cannot place.
    }
    const ServiceRuntimeBinding binding{.packageID = std::nullopt,
                                        .kind = instance.kind,
                                        .version = *version,
                                        .compatibilityLine = line,
                                        .legacyExecutable = path,
                                        .legacySHA256 = digest};
    co_await verifiedExecutable(binding, instance, cancel);
    if (!self) {
        throw CancellationError();
    }
    if (const auto record = ServiceRuntimeRecordStore::read(ServiceEngine::recordName, folder)) {
        const ServiceEngine::Record engine = record->get<ServiceEngine::Record>();
        if (engine.kind != instance.kind ||
            PrebuiltServiceDownload::compareVersions(*version, engine.version) == std::weak_ordering::less) {
            throw KIVError(
                u"This existing runtime is older than the database's recorded engine. KIV left the "
                u"database untouched."_s);
        }
    }
    co_await ServiceEngine::validate(instance.kind, path, folder, cancel);
    if (!self) {
        throw CancellationError();
    }
    ServiceRuntimeRecordStore::write(nlohmann::json(binding), ServiceRuntimeRecordStore::bindingName, folder);
    co_return binding;
}

QCoro::Task<std::optional<QString>> ServiceManager::prepareData(ServiceInstance instance, QString executable,
                                                                CancellationToken cancel,
                                                                ServiceDataSafety::Scan firstLook)
{
    const QString folder = directory(instance);
    co_await ServiceDataSafety::requireNotInUse(folder, cancel, firstLook);
    if (!isSQLKind(instance.kind)) {
        co_return std::nullopt;
    }
    const std::optional<ServiceAccount::Identity> account = ServiceAccount::required(instance.kind);
    if (!account) {
        ServiceLaunch::ensureSocketDirectory(ServiceLaunch::socketDirectory(instance));
    }
    // Whatever an attempt that KIV did not live to finish left beside the data folder.
    const ProcessExamination::Expected initialisers =
        ServiceOwnProcesses::initialiser(instance.kind, executable);
    auto sweeping = [folder, initialisers] {
        ServiceInstanceFolder::removeDataStagings(folder, initialisers);
    };
    co_await runInBackground(std::move(sweeping)); // named first: g++ 12, see docs/DEVELOPING.md
    const QString data = folder + u"/data"_s;
    const bool postgres = instance.kind == ServiceKind::postgresql;
    if (entryExists(data + (postgres ? u"/PG_VERSION"_s : u"/mysql"_s))) {
        co_return std::nullopt;
    }
    // The initialiser writes into the data folder: every process is looked at first.
    co_await ServiceDataSafety::requireNotInUse(folder, cancel);
    // An empty data folder is initialised beside it and replaced only once complete, so a crash
    // part-way never leaves a folder that looks initialised. One that already holds files keeps
    // being initialised where it is, as it always was.
    const bool staged = !entryExists(data) || folderEntryNames(data, 1).isEmpty();
    const QString target = staged ? ServiceInstanceFolder::createDataStaging(folder) : data;
    if (account) {
        // The initialiser runs as the account too, so the files it makes are the server's.
        auto preparing = [root = m_context.root, instance, executable, identity = *account, staged, target] {
            ServiceAccountAccess::prepare(root, instance, executable, identity);
            if (staged) {
                ServiceAccountAccess::handOver(target, identity);
                ServiceAccountAccess::allowPassage(target, identity);
            }
        };
        co_await runInBackground(std::move(preparing));
    }
    const QString bin = QFileInfo(executable).absolutePath();
    ProcessRunner::Request initialiser{.timeout = 180, .outputLimit = 2'000'000};
    switch (instance.kind) {
    case ServiceKind::mysql:
        initialiser.executable = executable;
        initialiser.arguments = {u"--no-defaults"_s, u"--initialize-insecure"_s, u"--datadir="_s + target,
                                 u"--tmpdir="_s + ServiceLaunch::socketDirectory(instance)};
        if (account) {
            ServiceAccount::Command command = ServiceAccount::runAs(
                *account, {.executable = initialiser.executable,
                           .arguments = initialiser.arguments,
                           .environment = ServiceLaunch::engineEnvironment(instance, target)});
            initialiser.executable = command.executable;
            initialiser.arguments = command.arguments;
        }
        break;
    case ServiceKind::mariaDB:
        initialiser.executable = bin + u"/mariadb-install-db"_s;
        initialiser.arguments = {u"--no-defaults"_s, u"--datadir="_s + target,
                                 u"--auth-root-authentication-method=normal"_s, u"--skip-test-db"_s,
                                 u"--tmpdir="_s + ServiceLaunch::socketDirectory(instance)};
        if (account) {
            initialiser.arguments << u"--user="_s + account->name;
        }
        initialiser.environment = ServiceLaunch::engineEnvironment(instance, target);
        break;
    default:
        initialiser.executable = bin + u"/initdb"_s;
        initialiser.arguments = {u"-D"_s,
                                 target,
                                 u"--username="_s + instance.managedUsername,
                                 u"--auth=trust"_s,
                                 u"--encoding=UTF8"_s,
                                 u"--no-locale"_s};
        if (const auto share = PostgresRuntimeEnvironment::shareFolder(QFileInfo(bin).absolutePath())) {
            initialiser.arguments << u"-L"_s << *share;
        }
        initialiser.environment = ServiceLaunch::engineEnvironment(
            instance, target, PostgresRuntimeEnvironment::forExecutable(executable));
        initialiser.timeout = 120;
        if (account) {
            ServiceAccount::Command command =
                ServiceAccount::runAs(*account, {.executable = initialiser.executable,
                                                 .arguments = initialiser.arguments,
                                                 .environment = initialiser.environment});
            initialiser.executable = command.executable;
            initialiser.arguments = command.arguments;
        }
        break;
    }
    // The initialiser runs the engine itself: it gets the server's environment and no more of KIV's.
    for (const auto &[name, value] : KIVPaths::processEnvironment()) {
        if (!initialiser.environment.contains(name)) {
            initialiser.removingEnvironment.insert(name);
        }
    }
    std::exception_ptr failure;
    try {
        const ProcessResult result = co_await ProcessRunner::run(std::move(initialiser), cancel);
        result.requireSuccess();
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        if (staged) {
            // A half-made data folder can be large, and the sweep waits for leftover initialisers.
            auto removing = [folder, initialisers] {
                try {
                    ServiceInstanceFolder::removeDataStagings(folder, initialisers);
                } catch (const std::exception &) {
                    // Kept for the next start; the initialiser's own failure is what this start says.
                }
            };
            co_await runInBackground(std::move(removing)); // named first: g++ 12, see docs/DEVELOPING.md
        }
        std::rethrow_exception(failure);
    }
    if (!staged) {
        co_return std::nullopt;
    }
    co_return target;
}

} // namespace kiv
