#include "core/services/registry/ServiceManager.h"

#include <algorithm>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <QDir>
#include <QFile>
#include <QPointer>

#include <qcoro/qcorosignal.h>

#include "core/foundation/CancellationError.h"
#include "core/foundation/FileDescriptor.h"
#include "core/foundation/FolderEntries.h"
#include "core/foundation/FolderRemoval.h"
#include "core/foundation/KIVError.h"
#include "core/foundation/KIVPaths.h"
#include "core/foundation/PerceivedText.h"
#include "core/services/engines/ServiceEngineSource.h"
#include "core/services/engines/ServiceRuntimeBinding.h"
#include "core/services/engines/ServiceRuntimeUpdatePolicy.h"
#include "core/services/instances/ServiceDataSafety.h"
#include "core/services/instances/ServiceInstanceFolder.h"
#include "core/services/instances/UnfinishedServiceCopy.h"

namespace kiv {

namespace {

const QString unsupportedVersion = QStringLiteral("This version is not supported by KIV’s installer.");
const QString portRange = QStringLiteral("Choose a port from 1024 to 65534.");
const QString portTaken = QStringLiteral("Another KIV service already uses this port.");
const QString busyInstance = QStringLiteral("Wait for this service’s current operation to finish.");

bool isRealFolder(const QString &path)
{
    struct stat status = {};
    return ::lstat(QFile::encodeName(path).constData(), &status) == 0 && S_ISDIR(status.st_mode);
}

/// The ports a candidate occupies in `suggestedPort`: at the default port the kind's fixed pair.
std::vector<int> candidatePorts(ServiceKind kind, int candidate)
{
    if (!usesSecondPort(kind)) {
        return {candidate};
    }
    return ports(kind, candidate).size() == 2 ? ports(kind, candidate)
                                              : std::vector<int>{candidate, candidate + 1};
}

} // namespace

bool ServiceManager::portIsOpen(int port)
{
    if (port < 1 || port > 65535) {
        return false;
    }
    const FileDescriptor socket(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!socket.isOpen()) {
        return false;
    }
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<quint16>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return ::connect(socket.get(), reinterpret_cast<const sockaddr *>(&address), sizeof address) == 0;
}

int ServiceManager::suggestedPort(ServiceKind kind, const std::set<int> &excluded) const
{
    const ServicePortSuggestion &range = m_context.ports;
    const int last = std::min(range.last, 65534);
    for (int candidate = range.first > 0 ? range.first : defaultPort(kind); candidate <= last; ++candidate) {
        const std::vector<int> wanted = candidatePorts(kind, candidate);
        if (range.first > 0 && wanted.back() > last) {
            break;
        }
        if (std::any_of(wanted.begin(), wanted.end(), [&](int port) { return excluded.contains(port); })) {
            continue;
        }
        if (conflictsWithRegistered(wanted, std::nullopt)) {
            continue;
        }
        if (std::any_of(wanted.begin(), wanted.end(), [](int port) { return portIsOpen(port); })) {
            continue;
        }
        return candidate;
    }
    return 65535;
}

void ServiceManager::writeRuntimeRecords(const ServiceInstance &instance) const
{
    const QString folder = directory(instance);
    ServiceRuntimeRecordStore::write(
        nlohmann::json{{"schemaVersion", ServiceRuntimeRecordStore::policySchemaVersion}},
        ServiceRuntimeRecordStore::policyName, folder);
    const std::optional<PrebuiltServiceDownload::InstalledRuntime> runtime =
        m_context.engines->installed(instance.kind, instance.version, std::nullopt, false);
    if (!runtime) {
        return;
    }
    const ServiceRuntimeBinding binding{.packageID = runtime->package.id,
                                        .kind = runtime->package.kind,
                                        .version = runtime->package.version,
                                        .compatibilityLine = runtime->package.compatibilityLine,
                                        .legacyExecutable = std::nullopt,
                                        .legacySHA256 = std::nullopt};
    ServiceRuntimeRecordStore::write(nlohmann::json(binding), ServiceRuntimeRecordStore::bindingName, folder);
}

ServiceInstance ServiceManager::create(ServiceKind kind, const QString &name, std::optional<int> port,
                                       const QString &version, bool autoStart, const QString &managedUsername,
                                       InstanceData data)
{
    coexistenceGuard();
    if (!ServiceRuntimeUpdatePolicy::validSelection(version, kind)) {
        throw KIVError(unsupportedVersion);
    }
    if (managedUsername != managedUsernameKiv && managedUsername != managedUsernameMarlo) {
        throw KIVError(QStringLiteral("The managed service identity is invalid."));
    }
    // Only a missing port is looked for: probing the kind's default ports would connect to
    // whatever listens there although the caller chose another port.
    const int chosen = port ? *port : suggestedPort(kind);
    if (chosen < 1024 || chosen > 65534) {
        throw KIVError(portRange);
    }
    if (conflictsWithRegistered(ports(kind, chosen), std::nullopt)) {
        throw KIVError(portTaken);
    }
    const QString trimmed = name.trimmed();
    const QString finalName = trimmed.isEmpty() ? title(kind) : PerceivedText::leading(trimmed, 80);
    const ServiceInstance instance =
        ServiceInstance::make(QUuid::createUuid(), finalName, kind, chosen, version, autoStart, false,
                              QDateTime::currentDateTimeUtc(), managedUsername, false);

    const QString folder = directory(instance);
    const UnfinishedServiceCopy::Work work =
        data == InstanceData::complete             ? UnfinishedServiceCopy::Work::addition
        : data == InstanceData::unfinishedCreation ? UnfinishedServiceCopy::Work::creation
                                                   : UnfinishedServiceCopy::Work::copy;
    try {
        // Marked before anything else is written and before it is listed: an app ended on the way
        // leaves no folder the next launch cannot tell from the user's.
        (void)ServiceDataSafety::validateManagedDirectories(folder);
        UnfinishedServiceCopy::mark(KIVPaths::ensureDirectory(folder), work);
        ServiceInstanceFolder::createConfiguration(m_context.root, instance);
        writeRuntimeRecords(instance);
        m_instances.push_back(instance);
        try {
            persist();
        } catch (...) {
            m_instances.pop_back();
            throw;
        }
    } catch (...) {
        // The identifier is fresh, so nothing else can own this folder: a failed create leaves
        // no orphan behind.
        if (isRealFolder(folder)) {
            removeFolderTree(folder);
        }
        throw;
    }
    if (work == UnfinishedServiceCopy::Work::addition) {
        try {
            UnfinishedServiceCopy::clear(folder);
        } catch (const std::exception &) {
            // Listed already: the next launch takes the mark away and keeps the instance.
        }
    }
    m_statuses[instance.id] = ServiceStatus::stopped();
    Q_EMIT changed();
    return instance;
}

QCoro::Task<ServiceInstance> ServiceManager::add(ServiceKind kind, QString name, std::optional<int> port,
                                                 QString version, bool autoStart,
                                                 std::optional<QString> minimumRelease,
                                                 CancellationToken cancel, InstanceData data)
{
    coexistenceGuard();
    if (!ServiceRuntimeUpdatePolicy::validSelection(version, kind)) {
        throw KIVError(unsupportedVersion);
    }
    if (port) {
        if (*port < 1024 || *port > 65534) {
            throw KIVError(portRange);
        }
        const std::vector<int> wanted = ports(kind, *port);
        if (conflictsWithRegistered(wanted, std::nullopt)) {
            throw KIVError(portTaken);
        }
        if (std::any_of(wanted.begin(), wanted.end(), [](int candidate) { return portIsOpen(candidate); })) {
            throw KIVError(QStringLiteral(
                "This port is already in use. Choose an available port before adding the service."));
        }
    }
    QPointer<ServiceManager> self(this);
    co_await ensureInstalled(kind, version, minimumRelease, cancel);
    if (!self) {
        throw CancellationError();
    }
    cancel.throwIfCancelled();
    co_return create(kind, name, port, version, autoStart, managedUsernameKiv, data);
}

void ServiceManager::update(const ServiceInstance &instance)
{
    if (m_reservedInstances.contains(instance.id) || m_stoppingInstances.contains(instance.id)) {
        throw KIVError(busyInstance);
    }
    const auto stored = std::find_if(m_instances.begin(), m_instances.end(),
                                     [&](const ServiceInstance &i) { return i.id == instance.id; });
    if (stored == m_instances.end()) {
        throw KIVError(QStringLiteral("The service no longer exists."));
    }
    if (stored->usesPrivateDatabaseCredentials && !instance.usesPrivateDatabaseCredentials) {
        throw KIVError(QStringLiteral("This service requires its private management credentials."));
    }
    if (stored->tlsEnabled != instance.tlsEnabled) {
        throw KIVError(
            QStringLiteral("Use the service HTTPS setting to change its certificate configuration."));
    }
    if (stored->kind != instance.kind || stored->version != instance.version ||
        stored->managedUsername != instance.managedUsername) {
        throw KIVError(QStringLiteral("Create a new service to use a different database engine or version. "
                                      "Existing data must be migrated with that database’s tools."));
    }
    const std::vector<int> newPorts = instance.ports();
    const bool portsInRange =
        std::all_of(newPorts.begin(), newPorts.end(), [](int port) { return port >= 1024 && port <= 65535; });
    const bool distinct = std::set<int>(newPorts.begin(), newPorts.end()).size() == newPorts.size();
    if (instance.port < 1024 || instance.port > 65534 || !portsInRange || !distinct ||
        instance.name.trimmed().isEmpty()) {
        throw KIVError(QStringLiteral("Enter a name and a port from 1024 to 65534."));
    }
    if (conflictsWithRegistered(newPorts, instance.id)) {
        throw KIVError(portTaken);
    }
    if (newPorts != stored->ports() &&
        (hasOwnedProcess(instance.id) || status(instance.id).phase == ServiceStatus::Phase::starting)) {
        throw KIVError(QStringLiteral("Stop the service before changing its port."));
    }
    saveInstance(instance);
}

void ServiceManager::setAutoStart(bool enabled, const ServiceInstance &instance)
{
    if (m_reservedInstances.contains(instance.id)) {
        throw KIVError(busyInstance);
    }
    const auto stored = std::find_if(m_instances.begin(), m_instances.end(),
                                     [&](const ServiceInstance &i) { return i.id == instance.id; });
    if (stored == m_instances.end()) {
        return;
    }
    const bool previous = stored->autoStart;
    stored->autoStart = enabled;
    try {
        persist();
    } catch (...) {
        stored->autoStart = previous;
        throw;
    }
    if (previous != enabled) {
        Q_EMIT changed();
    }
}

} // namespace kiv
