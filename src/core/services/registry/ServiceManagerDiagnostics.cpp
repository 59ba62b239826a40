#include "core/services/registry/ServiceManager.h"

#include <nlohmann/json.hpp>

#include <QFile>
#include <QUuid>

#include "core/foundation/FileDescriptor.h"
#include "core/foundation/FolderEntries.h"
#include "core/foundation/KIVPaths.h"
#include "core/foundation/StoredJson.h"
#include "core/foundation/SystemError.h"
#include "core/services/engines/ServiceEngineSource.h"
#include "core/services/engines/ServiceRuntimeBinding.h"
#include "platform/host/HostPlatform.h"

#include <fcntl.h>

namespace kiv {

namespace {

QString stateName(ServiceStatus::Phase phase)
{
    switch (phase) {
    case ServiceStatus::Phase::stopped:
        return QStringLiteral("stopped");
    case ServiceStatus::Phase::starting:
        return QStringLiteral("starting");
    case ServiceStatus::Phase::running:
        return QStringLiteral("running");
    case ServiceStatus::Phase::failed:
        break;
    }
    return QStringLiteral("failed");
}

/// major.minor.patch, the patch written even when it is 0.
QString threePartVersion(const QString &version)
{
    QStringList parts = version.split(u'.');
    while (parts.size() < 3) {
        parts << QStringLiteral("0");
    }
    return parts.mid(0, 3).join(u'.');
}

} // namespace

ServiceDiagnosticsReport ServiceManager::diagnosticsReport() const
{
    ServiceDiagnosticsReport report;
    report.generatedAt = QDateTime::currentDateTimeUtc();
    report.macOSVersion = threePartVersion(HostPlatform::current().osVersion);
    report.architecture = HostPlatform::current().architecture;
    report.excluded = ServiceDiagnosticsReport::excludedCategories();
    for (const ServiceInstance &instance : m_instances) {
        const QString folder = directory(instance);
        report.instances.push_back({.kind = instance.kind,
                                    .version = instance.version,
                                    .ports = instance.ports(),
                                    .state = stateName(status(instance.id).phase),
                                    .automaticallyStarts = instance.autoStart,
                                    .executableAvailable = executable(instance).has_value(),
                                    .dataDirectoryPresent = entryExists(folder + QStringLiteral("/data")),
                                    .logPresent = entryExists(folder + QStringLiteral("/service.log"))});
    }
    return report;
}

QString ServiceManager::exportDiagnostics() const
{
    const QString folder = KIVPaths::ensureDirectory(m_context.root.diagnostics());
    const QString path = folder + QStringLiteral("/KIV-Services-") + StoredJson::uuid(QUuid::createUuid()) +
                         QStringLiteral(".json");
    const QByteArray bytes = StoredJson::encode(nlohmann::json(diagnosticsReport()));
    // Created owner-only and never over an existing file.
    const FileDescriptor file(::open(QFile::encodeName(path).constData(),
                                     O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!file.isOpen()) {
        throwSystemError(errno, path);
    }
    file.writeAll(bytes, path);
    return path;
}

bool ServiceManager::canInstallPostgresExtensions() const
{
    for (const ServiceInstance &instance : m_instances) {
        if (instance.kind != ServiceKind::postgresql) {
            continue;
        }
        if (hasOwnedProcess(instance.id) || m_activeStarts.contains(instance.id) ||
            m_reservedInstances.contains(instance.id) || m_stoppingInstances.contains(instance.id) ||
            status(instance.id).phase == ServiceStatus::Phase::starting) {
            return false;
        }
    }
    return true;
}

} // namespace kiv
