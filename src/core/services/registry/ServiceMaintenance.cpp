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

void ServiceMaintenance::copyCloneFiles(const ServiceManager &registry, const ServiceInstance &source,
                                        const ServiceInstance &clone)
{
    const QString from = registry.directory(source);
    const QString to = registry.directory(clone);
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
    ServiceDatabaseCredentials::copyMySQL(source, clone, registry.m_context.root);

    const CarriedSettings settings = carriedSettings(source.kind);
    if (settings.names.isEmpty()) {
        return;
    }
    QFile configuration(registry.configurationPath(source));
    const QString text = configuration.open(QIODevice::ReadOnly)
                             ? QString::fromUtf8(configuration.read(4'000'000))
                             : QString();
    const QStringList kept = carriedLines(text, settings.names);
    if (kept.isEmpty()) {
        return;
    }
    const QString header = settings.header.isEmpty() ? QString() : settings.header + u'\n';
    FileCommit::writeAtomically(registry.configurationPath(clone),
                                (header + kept.join(u'\n') + u'\n').toUtf8(), 0600);
}

QCoro::Task<ServiceInstance>
ServiceMaintenance::clone(QPointer<ServiceManager> self, ServiceInstance source, std::optional<QString> name,
                          std::function<void(const ServiceInstance &)> registered)
{
    if (self->hasOwnedProcess(source.id) || self->m_activeStarts.contains(source.id) ||
        self->m_reservedInstances.contains(source.id) || self->m_stoppingInstances.contains(source.id) ||
        self->status(source.id).phase == ServiceStatus::Phase::starting) {
        throw KIVError(
            QStringLiteral("Stop this service before cloning so its database can be copied consistently."));
    }
    self->reserve(source.id);
    const QString sourceFolder = self->directory(source);
    ServiceInstance made;
    try {
        co_await ServiceDataSafety::requireNotInUse(sourceFolder);
        made = self->create(source.kind, name.value_or(source.name + QStringLiteral(" copy")), std::nullopt,
                            source.version, false, source.managedUsername,
                            ServiceManager::InstanceData::unfinishedCopy);
    } catch (...) {
        if (self) {
            self->release(source.id);
        }
        throw;
    }
    self->reserve(made.id);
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
        copyCloneFiles(*self, source, made);
        if (source.usesPrivateDatabaseCredentials ||
            ServiceDatabaseCredentials::hasManagedMySQL(source, self->m_context.root)) {
            ServiceInstance marked = made;
            marked.usesPrivateDatabaseCredentials = true;
            self->release(made.id);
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
        self->release(made.id);
        try {
            co_await self->remove(made, true);
        } catch (...) {
            // The clone stays registered when it cannot be removed; the first error is what counts.
        }
        if (self) {
            self->release(source.id);
        }
        std::rethrow_exception(failure);
    }
    self->release(made.id);
    self->release(source.id);
    co_return made;
}

QCoro::Task<ServiceInstance>
ServiceMaintenance::migrationSnapshot(QPointer<ServiceManager> self, ServiceInstance source,
                                      std::function<void(const ServiceInstance &)> made)
{
    const ServiceInstance *registered = self->find(source.id);
    if (!registered || *registered != source || self->m_reservedInstances.contains(source.id)) {
        throw KIVError(QStringLiteral("The source service changed or is busy. Review migration again."));
    }
    const QString name = QStringLiteral("Migration snapshot — ") + source.name;
    ServiceInstance snapshot = co_await clone(self, source, name, std::move(made));
    if (!self) {
        throw CancellationError();
    }
    // Both stay held for the migration, which releases them with finishMigration.
    self->reserve(source.id);
    self->reserve(snapshot.id);
    co_return snapshot;
}

bool ServiceMaintenance::portTaken(const ServiceManager &registry, const ServiceInstance &instance, int port)
{
    return registry.conflictsWithRegistered({port}, instance.id) || ServiceManager::portIsOpen(port);
}

QCoro::Task<ServiceInstance> ServiceMaintenance::moveToPort(QPointer<ServiceManager> self,
                                                            ServiceInstance instance, int port,
                                                            CancellationToken cancel)
{
    const bool movable = instance.kind == ServiceKind::mysql || instance.kind == ServiceKind::mariaDB ||
                         instance.kind == ServiceKind::postgresql;
    const ServiceInstance *registered = self->find(instance.id);
    if (!movable || !registered || *registered != instance ||
        self->m_reservedInstances.contains(instance.id) || self->m_activeStarts.contains(instance.id) ||
        self->m_stoppingInstances.contains(instance.id) || self->m_isBusy) {
        throw KIVError(
            QStringLiteral("Wait for this service’s current operation to finish, then try again."));
    }
    if (port < 1024 || port > 65534) {
        throw KIVError(QStringLiteral("Choose a port from 1024 to 65534."));
    }
    if (port == instance.port) {
        co_return instance;
    }
    if (portTaken(*self, instance, port)) {
        throw KIVError(
            QStringLiteral("Port %1 is still in use. Stop the original server in its app, then try again. "
                           "Your KIV service is still available on port %2.")
                .arg(port)
                .arg(instance.port));
    }
    const bool wasRunning = self->processID(instance).has_value() || self->status(instance.id).isRunning();
    self->reserve(instance.id);
    std::exception_ptr failure;
    ServiceInstance moved = instance;
    try {
        moved = co_await switchPort(self, instance, port, wasRunning, cancel);
    } catch (...) {
        failure = std::current_exception();
    }
    if (!self) {
        std::rethrow_exception(failure ? failure : std::make_exception_ptr(CancellationError()));
    }
    if (!failure) {
        self->release(instance.id);
        co_return moved;
    }
    co_await restoreAfterFailedSwitch(self, instance, wasRunning, failure);
    co_return instance; // not reached: the restore throws what the switch failed with
}

QCoro::Task<ServiceInstance> ServiceMaintenance::switchPort(QPointer<ServiceManager> self,
                                                            ServiceInstance instance, int port,
                                                            bool wasRunning, CancellationToken cancel)
{
    if (wasRunning) {
        co_await self->stop(instance);
    }
    cancel.throwIfCancelled();
    if (!self) {
        throw CancellationError();
    }
    if (portTaken(*self, instance, port)) {
        throw KIVError(QStringLiteral("Port %1 became unavailable while switching.").arg(port));
    }
    const auto stored = std::find(self->m_instances.begin(), self->m_instances.end(), instance);
    if (stored == self->m_instances.end()) {
        throw KIVError(QStringLiteral("The service changed while switching ports. Review it in Services."));
    }
    ServiceInstance moved = instance;
    moved.setPort(port);
    *stored = moved;
    try {
        self->persist();
    } catch (...) {
        *stored = instance;
        throw;
    }
    Q_EMIT self->changed();
    if (wasRunning) {
        co_await self->startProcess(moved, true, std::nullopt, cancel);
        cancel.throwIfCancelled();
        if (!self) {
            throw CancellationError();
        }
        if (!self->status(instance.id).isRunning()) {
            throw KIVError(self->m_lastError.value_or(
                QStringLiteral("The service could not start on port %1.").arg(port)));
        }
    }
    co_return moved;
}

QCoro::Task<> ServiceMaintenance::restoreAfterFailedSwitch(QPointer<ServiceManager> self,
                                                           ServiceInstance instance, bool wasRunning,
                                                           std::exception_ptr failure)
{
    // The caller's cancellation must not cut the recovery short: the old port always comes back.
    std::optional<QString> recoveryFailure;
    try {
        co_await restorePort(self, instance, wasRunning);
    } catch (const std::exception &error) {
        recoveryFailure = describeError(error);
    }
    if (!self) {
        std::rethrow_exception(failure);
    }
    self->release(instance.id);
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

QCoro::Task<> ServiceMaintenance::restorePort(QPointer<ServiceManager> self, ServiceInstance previous,
                                              bool wasRunning)
{
    co_await self->stop(previous);
    if (!self) {
        throw CancellationError();
    }
    const auto stored = std::find_if(self->m_instances.begin(), self->m_instances.end(),
                                     [&previous](const ServiceInstance &i) { return i.id == previous.id; });
    if (stored == self->m_instances.end()) {
        throw KIVError(QStringLiteral("The service entry is unavailable. Its database files were retained."));
    }
    const ServiceInstance current = *stored;
    *stored = previous;
    try {
        self->persist();
    } catch (...) {
        *stored = current;
        throw;
    }
    Q_EMIT self->changed();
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
