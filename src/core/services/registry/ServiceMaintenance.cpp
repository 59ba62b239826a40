#include "core/services/registry/ServiceMaintenance.h"

#include <nlohmann/json.hpp>

#include <QDir>
#include <QFile>
#include <QPointer>
#include <QRegularExpression>

#include "core/foundation/BackgroundWork.h"
#include "core/foundation/CancellationError.h"
#include "core/foundation/FileCommit.h"
#include "core/foundation/FolderEntries.h"
#include "core/foundation/FolderRemoval.h"
#include "core/foundation/KIVError.h"
#include "core/foundation/SystemError.h"
#include "core/services/engines/ServiceRuntimeBinding.h"
#include "core/services/instances/ServiceDataSafety.h"
#include "core/services/instances/ServiceDatabaseCredentials.h"
#include "core/services/registry/ServiceManager.h"
#include "core/services/registry/ServiceRegistryAccess.h"

namespace kiv {

using namespace Qt::StringLiterals;

namespace {

struct CarriedSettings
{
    QStringList names;
    QString header;
};

CarriedSettings carriedSettings(ServiceKind kind)
{
    switch (kind) {
    case ServiceKind::mysql:
    case ServiceKind::mariaDB:
        return {{u"max_connections"_s, u"key_buffer_size"_s, u"innodb_buffer_pool_size"_s,
                 u"max_allowed_packet"_s, u"mysql_native_password"_s, u"event_scheduler"_s},
                u"[mysqld]"_s};
    case ServiceKind::postgresql:
        return {{u"max_connections"_s, u"shared_buffers"_s, u"work_mem"_s, u"maintenance_work_mem"_s,
                 u"effective_cache_size"_s},
                {}};
    case ServiceKind::redis:
    case ServiceKind::valkey:
        return {{u"appendonly"_s, u"save"_s, u"maxmemory"_s, u"maxmemory-policy"_s, u"timeout"_s,
                 u"tcp-keepalive"_s},
                {}};
    case ServiceKind::meilisearch:
        return {{u"env"_s, u"no_analytics"_s, u"max_indexing_memory"_s, u"max_indexing_threads"_s}, {}};
    case ServiceKind::typesense:
        return {{u"thread-pool-size"_s, u"cache-num-entries"_s, u"memory-used-max-percentage"_s,
                 u"disk-used-max-percentage"_s},
                u"[server]"_s};
    case ServiceKind::mongodb:
    case ServiceKind::memcached:
    case ServiceKind::mailpit:
    case ServiceKind::minio:
    case ServiceKind::rustfs:
        break;
    }
    return {};
}

/// The lines of `text` whose first word names a carried setting, unchanged, or none.
QStringList carriedLines(const QString &text, const QStringList &names)
{
    static const QRegularExpression lineBreak(
        QStringLiteral("\\r\\n|[\\n\\r\\x{0B}\\x{0C}\\x{85}\\x{2028}\\x{2029}]"));
    static const QRegularExpression separators(QStringLiteral("[\\s=]+"));
    QStringList kept;
    for (const QString &line : text.split(lineBreak)) {
        const QStringList words = line.trimmed().split(separators, Qt::SkipEmptyParts);
        if (!words.isEmpty() && names.contains(words.first())) {
            kept << line;
        }
    }
    return kept;
}

} // namespace

ServiceMaintenance::ServiceMaintenance(ServiceManager &registry, ServiceRegistryAccess &access)
    : m_registry(registry)
    , m_access(access)
{}

void ServiceMaintenance::copyCloneFiles(const ServiceInstance &source, const ServiceInstance &clone) const
{
    const QString from = m_registry.directory(source);
    const QString to = m_registry.directory(clone);
    if (entryExists(from + QStringLiteral("/engine.json"))) {
        if (!QFile::copy(from + QStringLiteral("/engine.json"), to + QStringLiteral("/engine.json"))) {
            throwSystemError(EEXIST, to + QStringLiteral("/engine.json"));
        }
    }
    if (const auto binding = ServiceRuntimeRecordStore::read(ServiceRuntimeRecordStore::bindingName, from)) {
        ServiceRuntimeRecordStore::write(*binding, ServiceRuntimeRecordStore::bindingName, to);
    } else {
        QFile::remove(to + u'/' + ServiceRuntimeRecordStore::bindingName);
        const auto policy = ServiceRuntimeRecordStore::read(ServiceRuntimeRecordStore::policyName, from);
        if (!policy) {
            QFile::remove(to + u'/' + ServiceRuntimeRecordStore::policyName);
        } else if (policy->value("schemaVersion", 0) != ServiceRuntimeRecordStore::policySchemaVersion) {
            throw KIVError(
                QStringLiteral("This service runtime policy is invalid. Its data was left untouched."));
        }
    }
    ServiceDatabaseCredentials::copyMySQL(source, clone, m_registry.root());

    const CarriedSettings settings = carriedSettings(source.kind);
    if (settings.names.isEmpty()) {
        return;
    }
    QFile configuration(m_registry.configurationPath(source));
    const QString text = configuration.open(QIODevice::ReadOnly)
                             ? QString::fromUtf8(configuration.read(4'000'000))
                             : QString();
    const QStringList kept = carriedLines(text, settings.names);
    if (kept.isEmpty()) {
        return;
    }
    const QString header = settings.header.isEmpty() ? QString() : settings.header + u'\n';
    FileCommit::writeAtomically(m_registry.configurationPath(clone),
                                (header + kept.join(u'\n') + u'\n').toUtf8(), 0600);
}

QCoro::Task<ServiceInstance>
ServiceMaintenance::clone(ServiceInstance source, std::optional<QString> name,
                          std::function<void(const ServiceInstance &)> registered)
{
    QPointer<ServiceManager> self(&m_registry);
    if (m_access.hasOwnedProcess(source.id) || self->isStarting(source) || self->isMaintaining(source) ||
        self->isStopping(source) || self->status(source.id).phase == ServiceStatus::Phase::starting) {
        throw KIVError(
            QStringLiteral("Stop this service before cloning so its database can be copied consistently."));
    }
    m_access.reserve(source.id);
    const QString sourceFolder = self->directory(source);
    ServiceInstance made;
    try {
        co_await ServiceDataSafety::requireNotInUse(sourceFolder);
        made = self->create(source.kind, name.value_or(source.name + QStringLiteral(" copy")), std::nullopt,
                            source.version, false, source.managedUsername,
                            ServiceManager::InstanceData::unfinishedCopy);
    } catch (...) {
        if (self) {
            m_access.release(source.id);
        }
        throw;
    }
    m_access.reserve(made.id);
    std::exception_ptr failure;
    try {
        if (registered) {
            registered(made);
        }
        const QString from = sourceFolder + QStringLiteral("/data");
        const QString to = self->directory(made) + QStringLiteral("/data");
        auto copying = [from, to] {
            ServiceDataSafety::validateSnapshotSource(from);
            removeFolderTree(to);
            ServiceDataSafety::copyTree(from, to);
            ServiceDataSafety::validateSnapshotSource(to);
        };
        co_await runInBackground(std::move(copying));
        co_await ServiceDataSafety::requireNotInUse(sourceFolder);
        if (!self) {
            throw CancellationError();
        }
        copyCloneFiles(source, made);
        if (source.usesPrivateDatabaseCredentials ||
            ServiceDatabaseCredentials::hasManagedMySQL(source, self->root())) {
            ServiceInstance marked = made;
            marked.usesPrivateDatabaseCredentials = true;
            m_access.release(made.id);
            self->update(marked);
            made = marked;
        }
        self->finishCopy(made);
    } catch (...) {
        failure = std::current_exception();
    }
    if (!self) {
        std::rethrow_exception(failure ? failure : std::make_exception_ptr(CancellationError()));
    }
    if (failure) {
        m_access.release(made.id);
        try {
            co_await self->remove(made, true);
        } catch (...) {
            // The clone stays registered when it cannot be removed; the first error is what counts.
        }
        if (self) {
            m_access.release(source.id);
        }
        std::rethrow_exception(failure);
    }
    m_access.release(made.id);
    m_access.release(source.id);
    co_return made;
}

QCoro::Task<ServiceInstance>
ServiceMaintenance::migrationSnapshot(ServiceInstance source,
                                      std::function<void(const ServiceInstance &)> made)
{
    QPointer<ServiceManager> self(&m_registry);
    const ServiceInstance *registered = m_access.find(source.id);
    if (!registered || *registered != source || self->isMaintaining(source)) {
        throw KIVError(QStringLiteral("The source service changed or is busy. Review migration again."));
    }
    const QString name = QStringLiteral("Migration snapshot — ") + source.name;
    ServiceInstance snapshot = co_await clone(source, name, std::move(made));
    if (!self) {
        throw CancellationError();
    }
    // Both stay held for the migration, which releases them with finishMigration.
    m_access.reserve(source.id);
    m_access.reserve(snapshot.id);
    co_return snapshot;
}

bool ServiceMaintenance::portTaken(const ServiceInstance &instance, int port) const
{
    return m_access.conflictsWithRegistered({port}, instance.id) || ServiceManager::portIsOpen(port);
}

QCoro::Task<ServiceInstance> ServiceMaintenance::moveToPort(ServiceInstance instance, int port,
                                                            CancellationToken cancel)
{
    QPointer<ServiceManager> self(&m_registry);
    const bool movable = instance.kind == ServiceKind::mysql || instance.kind == ServiceKind::mariaDB ||
                         instance.kind == ServiceKind::postgresql;
    const ServiceInstance *registered = m_access.find(instance.id);
    if (!movable || !registered || *registered != instance || self->isMaintaining(instance) ||
        self->isStarting(instance) || self->isStopping(instance) || self->isBusy()) {
        throw KIVError(
            QStringLiteral("Wait for this service’s current operation to finish, then try again."));
    }
    if (port < 1024 || port > 65534) {
        throw KIVError(QStringLiteral("Choose a port from 1024 to 65534."));
    }
    if (port == instance.port) {
        co_return instance;
    }
    if (portTaken(instance, port)) {
        throw KIVError(
            QStringLiteral("Port %1 is still in use. Stop the original server in its app, then try again. "
                           "Your KIV service is still available on port %2.")
                .arg(port)
                .arg(instance.port));
    }
    const bool wasRunning = self->processID(instance).has_value() || self->status(instance.id).isRunning();
    m_access.reserve(instance.id);
    std::exception_ptr failure;
    ServiceInstance moved = instance;
    try {
        moved = co_await switchPort(instance, port, wasRunning, cancel);
    } catch (...) {
        failure = std::current_exception();
    }
    if (!self) {
        std::rethrow_exception(failure ? failure : std::make_exception_ptr(CancellationError()));
    }
    if (!failure) {
        m_access.release(instance.id);
        co_return moved;
    }
    co_await restoreAfterFailedSwitch(instance, wasRunning, failure);
    co_return instance; // not reached: the restore throws what the switch failed with
}

QCoro::Task<ServiceInstance> ServiceMaintenance::switchPort(ServiceInstance instance, int port,
                                                            bool wasRunning, CancellationToken cancel)
{
    QPointer<ServiceManager> self(&m_registry);
    if (wasRunning) {
        co_await self->stop(instance);
    }
    cancel.throwIfCancelled();
    if (!self) {
        throw CancellationError();
    }
    if (portTaken(instance, port)) {
        throw KIVError(QStringLiteral("Port %1 became unavailable while switching.").arg(port));
    }
    const ServiceInstance *registered = m_access.find(instance.id);
    if (!registered || *registered != instance) {
        throw KIVError(QStringLiteral("The service changed while switching ports. Review it in Services."));
    }
    ServiceInstance moved = instance;
    moved.setPort(port);
    m_access.saveInstance(moved);
    if (wasRunning) {
        co_await self->startProcess(moved, true, std::nullopt, cancel);
        cancel.throwIfCancelled();
        if (!self) {
            throw CancellationError();
        }
        if (!self->status(instance.id).isRunning()) {
            throw KIVError(self->lastError().value_or(
                QStringLiteral("The service could not start on port %1.").arg(port)));
        }
    }
    co_return moved;
}

QCoro::Task<> ServiceMaintenance::restoreAfterFailedSwitch(ServiceInstance instance, bool wasRunning,
                                                           std::exception_ptr failure)
{
    QPointer<ServiceManager> self(&m_registry);
    // The caller's cancellation must not cut the recovery short: the old port always comes back.
    std::optional<QString> recoveryFailure;
    try {
        co_await restorePort(instance, wasRunning);
    } catch (const std::exception &error) {
        recoveryFailure = describeError(error);
    }
    if (!self) {
        std::rethrow_exception(failure);
    }
    m_access.release(instance.id);
    if (recoveryFailure) {
        throw KIVError(QStringLiteral("The port switch failed. ") + *recoveryFailure);
    }
    try {
        std::rethrow_exception(failure);
    } catch (const CancellationError &) {
        throw;
    } catch (const std::exception &error) {
        throw KIVError(describeError(error) + QStringLiteral(" KIV restored port %1.").arg(instance.port));
    }
}

QCoro::Task<> ServiceMaintenance::restorePort(ServiceInstance previous, bool wasRunning)
{
    QPointer<ServiceManager> self(&m_registry);
    co_await self->stop(previous);
    if (!self) {
        throw CancellationError();
    }
    if (!m_access.saveInstance(previous)) {
        throw KIVError(QStringLiteral("The service entry is unavailable. Its database files were retained."));
    }
    if (!wasRunning) {
        co_return;
    }
    co_await self->startProcess(previous, true, std::nullopt);
    if (!self) {
        throw CancellationError();
    }
    if (!self->status(previous.id).isRunning()) {
        throw KIVError(QStringLiteral("The original port setting was restored, but the service could not "
                                      "restart. Open its log in Services."));
    }
}

} // namespace kiv
