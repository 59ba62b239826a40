#include "core/services/registry/ServiceManager.h"

#include <nlohmann/json.hpp>

#include "core/foundation/BackgroundWork.h"
#include "core/foundation/BoundedFile.h"
#include "core/foundation/FileCommit.h"
#include "core/foundation/FolderEntries.h"
#include "core/foundation/JsonQt.h"
#include "core/foundation/KIVError.h"
#include "core/foundation/KIVPaths.h"
#include "core/foundation/NextSignal.h"
#include "core/foundation/RunCompletion.h"
#include "core/foundation/StoredJson.h"
#include "core/foundation/StoredJsonWriter.h"
#include "core/foundation/WorkspaceCoexistence.h"
#include "core/services/engines/ServiceEngineSource.h"
#include "core/services/engines/ServiceRuntimeUpdatePolicy.h"
#include "core/services/engines/ServiceRuntimeVersion.h"
#include "core/services/instances/ServiceInstanceFolder.h"
#include "core/services/processes/ServiceProcess.h"
#include "core/services/registry/ServiceLegacyRuntimeMigration.h"
#include "core/services/registry/ServiceMaintenance.h"
#include "core/services/registry/ServiceRuntimeUpdater.h"

namespace kiv {

namespace {

const QString invalidList =
    QStringLiteral("The service list contains invalid ports, versions or duplicate IDs.");

bool hasDistinctPorts(const std::vector<int> &ports)
{
    return std::set<int>(ports.begin(), ports.end()).size() == ports.size();
}

void validateLoaded(const std::vector<ServiceInstance> &instances)
{
    std::set<QUuid> ids;
    for (const ServiceInstance &instance : instances) {
        const std::vector<int> ports = instance.ports();
        const bool portsInRange =
            std::all_of(ports.begin(), ports.end(), [](int port) { return port >= 1024 && port <= 65535; });
        const bool tlsAllowed = !instance.tlsEnabled || instance.kind == ServiceKind::minio ||
                                instance.kind == ServiceKind::rustfs;
        if (instance.port < 1024 || instance.port > 65534 || !portsInRange || !hasDistinctPorts(ports) ||
            !ServiceRuntimeUpdatePolicy::validSelection(instance.version, instance.kind) || !tlsAllowed) {
            throw KIVError(invalidList);
        }
        if (!ids.insert(instance.id).second) {
            throw KIVError(invalidList);
        }
    }
}

} // namespace

ServiceManager::ServiceManager(Context context, QObject *parent)
    : QObject(parent)
    , m_context(std::move(context))
{
    Q_ASSERT(m_context.engines && "the registry needs its engine source");
    m_versionCache = std::make_unique<ServiceRuntimeVersionCache>();
    ServiceRegistryAccess &access = *this;
    m_maintenance = std::make_unique<ServiceMaintenance>(*this, access);
    m_legacyMigration = std::make_unique<ServiceLegacyRuntimeMigration>(*this, access);
    m_runtimeUpdater = std::make_unique<ServiceRuntimeUpdater>(*this, access);
    load();
}

ServiceManager::~ServiceManager()
{
    // Every way out of the app ends here: a database server still running is shut down as a
    // stop would, never killed first, so it can write its data out.
    stopProcessesBeforeExit();
    m_processes.clear();
}

void ServiceManager::load()
{
    const QString path = m_context.root.servicesRegistry();
    if (entryExists(path)) {
        try {
            const QByteArray bytes = BoundedFile::read(path, largestServiceList);
            const nlohmann::json document = StoredJson::decode(bytes, QStringLiteral("The service list"));
            if (!document.is_array()) {
                throw KIVError(QStringLiteral("The service list is not a JSON array."));
            }
            std::vector<ServiceInstance> instances;
            instances.reserve(document.size());
            for (const nlohmann::json &record : document) {
                instances.push_back(record.get<ServiceInstance>());
            }
            validateLoaded(instances);
            keepUnknownMembersAsWritten(instances, bytes);
            m_instances = std::move(instances);
        } catch (const std::exception &error) {
            const QString reason = describeError(error);
            m_manifestError =
                QStringLiteral("Could not read the service list. The original file has been preserved: ") +
                reason;
            m_lastError = m_manifestError;
            m_registryFailure =
                QStringLiteral("KIV could not read its service list (%1): %2 The file is kept as "
                               "it was; repair or move it, then restart KIV.")
                    .arg(path, reason);
        }
    }
    for (const ServiceInstance &instance : m_instances) {
        m_statuses[instance.id] = ServiceStatus::stopped();
        m_legacyMigration->addCandidate(instance.id);
        // A failed upgrade stays failed across restarts: its record keeps blocking the automatic
        // retry, so the update list must keep showing why.
        try {
            if (const auto record = ServiceRuntimeRecordStore::read(ServiceRuntimeMigrationStore::failureName,
                                                                    directory(instance))) {
                const auto failure = record->get<ServiceRuntimeMigrationStore::Failure>();
                m_runtimeMigrations[instance.id] =
                    ServiceRuntimeMigrationState::failedUsingExisting(failure.message);
            }
        } catch (const std::exception &) {
            // An unreadable record shows nothing; the start reads it again.
        }
    }
}

void ServiceManager::persist() const
{
    if (m_manifestError) {
        throw KIVError(*m_manifestError + QStringLiteral(" Repair services.json before making changes."));
    }
    const QByteArray bytes =
        StoredJsonWriter::text(StoredJsonWriter::Layout::stored, [this](StoredJsonWriter &writer) {
            writer.beginArray();
            for (const ServiceInstance &instance : m_instances) {
                writeStored(writer, instance);
            }
            // A dropped copy stays on the list until its leftover server has ended: a launch
            // that ends before then must find it again to end that server.
            for (const ServiceInstance &instance : m_droppedCopies) {
                writeStored(writer, instance);
            }
            writer.endArray();
        });
    if (bytes.size() > largestServiceList) {
        throw KIVError(
            QStringLiteral("The service list is too large to save: services.json may hold at most %1 "
                           "bytes. Remove services you no longer need.")
                .arg(largestServiceList));
    }
    KIVPaths::ensureDirectory(m_context.root.path());
    // Default permissions: the sibling product reads this file too, and it holds no secret.
    FileCommit::writeAtomically(m_context.root.servicesRegistry(), bytes, 0600);
}

ServiceStatus ServiceManager::status(const QUuid &instance) const
{
    const auto found = m_statuses.find(instance);
    return found == m_statuses.end() ? ServiceStatus::stopped() : found->second;
}

void ServiceManager::setStatus(const QUuid &instance, ServiceStatus status)
{
    const auto found = m_statuses.find(instance);
    if (found != m_statuses.end() && found->second == status) {
        return;
    }
    m_statuses[instance] = std::move(status);
    Q_EMIT changed();
}

void ServiceManager::setLastError(std::optional<QString> error)
{
    if (m_lastError == error) {
        return;
    }
    m_lastError = std::move(error);
    Q_EMIT changed();
}

void ServiceManager::setBusy(bool busy, QString operation,
                             std::optional<ServiceInstallationProgress> progress)
{
    if (m_isBusy == busy && m_operation == operation && m_installationProgress == progress) {
        return;
    }
    const bool progressOnly = m_isBusy == busy && m_operation == operation &&
                              m_installationProgress.has_value() == progress.has_value();
    m_isBusy = busy;
    m_operation = std::move(operation);
    m_installationProgress = std::move(progress);
    if (progressOnly) {
        Q_EMIT installationProgressed();
        return;
    }
    Q_EMIT changed();
}

void ServiceManager::coexistenceGuard() const
{
    WorkspaceCoexistence::require(m_context.root.path());
}

const ServiceInstance *ServiceManager::find(const QUuid &id) const
{
    const auto found = std::find_if(m_instances.begin(), m_instances.end(),
                                    [&id](const ServiceInstance &i) { return i.id == id; });
    return found == m_instances.end() ? nullptr : &*found;
}

bool ServiceManager::conflictsWithRegistered(const std::vector<int> &ports,
                                             const std::optional<QUuid> &except) const
{
    for (const ServiceInstance &instance : m_instances) {
        if (except && instance.id == *except) {
            continue;
        }
        for (int taken : instance.ports()) {
            if (std::find(ports.begin(), ports.end(), taken) != ports.end()) {
                return true;
            }
        }
    }
    return false;
}

bool ServiceManager::hasOwnedProcess(const QUuid &instance) const
{
    return m_processes.contains(instance);
}

void ServiceManager::reserve(const QUuid &instance)
{
    if (m_reservedInstances.insert(instance).second) {
        Q_EMIT changed();
    }
}

void ServiceManager::release(const QUuid &instance)
{
    if (m_reservedInstances.erase(instance) > 0) {
        Q_EMIT changed();
    }
}

bool ServiceManager::saveInstance(const ServiceInstance &entry)
{
    const auto stored = std::find_if(m_instances.begin(), m_instances.end(),
                                     [&entry](const ServiceInstance &i) { return i.id == entry.id; });
    if (stored == m_instances.end()) {
        return false;
    }
    const ServiceInstance previous = *stored;
    *stored = entry;
    try {
        persist();
    } catch (...) {
        *stored = previous;
        throw;
    }
    Q_EMIT changed();
    return true;
}

void ServiceManager::setInstalledVersion(const QUuid &instance, QString version)
{
    m_installedVersions[instance] = std::move(version);
}

void ServiceManager::rememberVerifiedRuntime(const PrebuiltServiceDownload::InstalledRuntime &runtime)
{
    m_authenticatedRuntimes[runtime.package.id] = runtime;
}

void ServiceManager::trackPreparation(const QUuid &instance, CancellationToken cancel,
                                      std::shared_ptr<RunCompletion> done)
{
    m_preparationTasks[instance] = Preparation{.cancel = std::move(cancel), .done = std::move(done)};
}

void ServiceManager::untrackPreparation(const QUuid &instance, const std::shared_ptr<RunCompletion> &done)
{
    if (const auto entry = m_preparationTasks.find(instance);
        entry != m_preparationTasks.end() && entry->second.done == done) {
        m_preparationTasks.erase(entry);
    }
}

void ServiceManager::reserveMigrationInstance(const ServiceInstance &instance)
{
    const ServiceInstance *registered = find(instance.id);
    if (!registered || *registered != instance || hasOwnedProcess(instance.id) ||
        m_activeStarts.contains(instance.id) || m_reservedInstances.contains(instance.id)) {
        throw KIVError(QStringLiteral("The migration destination changed or is busy."));
    }
    reserve(instance.id);
}

void ServiceManager::finishMigration(const ServiceInstance &instance)
{
    release(instance.id);
}

QCoro::Task<std::map<ServiceKind, bool>> ServiceManager::availability()
{
    ServiceEngineSource *engines = m_context.engines;
    auto lookingUp = [engines] {
        std::map<ServiceKind, bool> available;
        for (ServiceKind kind : allServiceKinds()) {
            available[kind] =
                engines->installed(kind, QStringLiteral("Default"), std::nullopt, false).has_value();
        }
        return available;
    };
    std::map<ServiceKind, bool> available = co_await runInBackground(std::move(lookingUp));
    co_return available;
}

QCoro::Task<> ServiceManager::refresh()
{
    QPointer<ServiceManager> self(this);
    if (m_availabilityRefresh) {
        co_await NextSignal(this, &ServiceManager::availabilityRefreshed);
        if (self) {
            settleExitedProcesses();
        }
        co_return;
    }
    const QUuid id = QUuid::createUuid();
    m_availabilityRefresh = id;
    std::map<ServiceKind, bool> available = co_await availability();
    if (!self) {
        co_return;
    }
    if (m_availabilityRefresh != id) {
        settleExitedProcesses();
        co_return;
    }
    m_availabilityRefresh.reset();
    if (available != m_availableKinds) {
        m_availableKinds = std::move(available);
        Q_EMIT changed();
    }
    Q_EMIT availabilityRefreshed();
    settleExitedProcesses();
}

void ServiceManager::settleExitedProcesses()
{
    // The exit notice of a server can be missed (its handler cleared by a stop that then gave up,
    // or the end not yet announced); a server that is gone must not stay listed as running.
    for (const ServiceInstance &instance : m_instances) {
        const auto found = m_processes.find(instance.id);
        // A stop under way settles its own server's end, and what follows the stop may already
        // count on the status it leaves.
        if (found == m_processes.end() || found->second->isRunning() ||
            m_terminationTasks.contains(instance.id)) {
            continue;
        }
        const std::shared_ptr<ServiceProcess> ended = found->second;
        const bool clean = ended->exitStatus().value_or(1) == 0;
        forgetProcess(instance.id, ended.get());
        setStatus(instance.id, clean ? ServiceStatus::stopped()
                                     : ServiceStatus::failed(
                                           QStringLiteral("The service exited. Open its log for details.")));
    }
}

QCoro::Task<ServiceInstance> ServiceManager::clone(ServiceInstance source, std::optional<QString> name,
                                                   std::function<void(const ServiceInstance &)> registered)
{
    return m_maintenance->clone(std::move(source), std::move(name), std::move(registered));
}

QCoro::Task<ServiceInstance>
ServiceManager::migrationSnapshot(ServiceInstance source, std::function<void(const ServiceInstance &)> made)
{
    return m_maintenance->migrationSnapshot(std::move(source), std::move(made));
}

QCoro::Task<ServiceInstance> ServiceManager::moveToPort(ServiceInstance instance, int port,
                                                        CancellationToken cancel)
{
    return m_maintenance->moveToPort(std::move(instance), port, std::move(cancel));
}

QCoro::Task<> ServiceManager::retryRuntimeMigration(ServiceInstance instance, CancellationToken cancel)
{
    return m_legacyMigration->retry(std::move(instance), std::move(cancel));
}

QStringList ServiceManager::availableVersions(ServiceKind kind) const
{
    return m_runtimeUpdater->availableVersions(kind);
}

const std::map<QUuid, ServiceRuntimeUpdate> &ServiceManager::runtimeUpdates() const
{
    return m_runtimeUpdater->offers();
}

bool ServiceManager::isCheckingRuntimeUpdates() const
{
    return m_runtimeUpdater->isChecking();
}

const std::optional<QString> &ServiceManager::runtimeUpdateCheckError() const
{
    return m_runtimeUpdater->checkError();
}

const std::optional<QDateTime> &ServiceManager::runtimeUpdatesCheckedAt() const
{
    return m_runtimeUpdater->checkedAt();
}

const std::map<QUuid, ServiceRuntimeUpdateResult> &ServiceManager::runtimeUpdateResults() const
{
    return m_runtimeUpdater->results();
}

std::optional<ServiceInstallationProgress> ServiceManager::runtimeUpdateProgress(const QUuid &instance) const
{
    return m_runtimeUpdater->progress(instance);
}

ServiceRuntimeUpdateStatus ServiceManager::runtimeUpdateStatus(const ServiceInstance &instance) const
{
    return m_runtimeUpdater->status(instance);
}

QCoro::Task<> ServiceManager::checkForRuntimeUpdates(bool force, CancellationToken cancel)
{
    return m_runtimeUpdater->check(force, std::move(cancel));
}

QCoro::Task<ServiceRuntimeUpdateResult>
ServiceManager::updateRuntime(ServiceInstance instance, std::optional<QString> expectedPackageID,
                              CancellationToken cancel)
{
    return m_runtimeUpdater->update(std::move(instance), std::move(expectedPackageID), std::move(cancel));
}

void ServiceManager::cancelRuntimeUpdate(const ServiceInstance &instance)
{
    m_runtimeUpdater->cancel(instance.id);
}

bool ServiceManager::isUpdatingRuntime(const ServiceInstance &instance) const
{
    return m_runtimeUpdater->isUpdating(instance.id);
}

QString ServiceManager::directory(const ServiceInstance &instance) const
{
    return ServiceInstanceFolder::directory(m_context.root, instance);
}

QString ServiceManager::configurationPath(const ServiceInstance &instance) const
{
    return ServiceInstanceFolder::configurationPath(m_context.root, instance);
}

} // namespace kiv
