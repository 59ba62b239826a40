#include "core/services/registry/ServiceManager.h"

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

void ServiceManager::copyCloneFiles(const ServiceInstance &source, const ServiceInstance &clone) const
{
    const QString from = directory(source);
    const QString to = directory(clone);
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
    ServiceDatabaseCredentials::copyMySQL(source, clone, m_context.root);

    const CarriedSettings settings = carriedSettings(source.kind);
    if (settings.names.isEmpty()) {
        return;
    }
    QFile configuration(configurationPath(source));
    const QString text = configuration.open(QIODevice::ReadOnly)
                             ? QString::fromUtf8(configuration.read(4'000'000))
                             : QString();
    const QStringList kept = carriedLines(text, settings.names);
    if (kept.isEmpty()) {
        return;
    }
    const QString header = settings.header.isEmpty() ? QString() : settings.header + u'\n';
    FileCommit::writeAtomically(configurationPath(clone), (header + kept.join(u'\n') + u'\n').toUtf8(), 0600);
}

QCoro::Task<ServiceInstance> ServiceManager::clone(ServiceInstance source, std::optional<QString> name,
                                                   std::function<void(const ServiceInstance &)> registered)
{
    if (hasOwnedProcess(source.id) || m_activeStarts.contains(source.id) ||
        m_reservedInstances.contains(source.id) || m_stoppingInstances.contains(source.id) ||
        status(source.id).phase == ServiceStatus::Phase::starting) {
        throw KIVError(
            QStringLiteral("Stop this service before cloning so its database can be copied consistently."));
    }
    reserve(source.id);
    QPointer<ServiceManager> self(this);
    const QString sourceFolder = directory(source);
    ServiceInstance made;
    try {
        co_await ServiceDataSafety::requireNotInUse(sourceFolder);
        made = create(source.kind, name.value_or(source.name + QStringLiteral(" copy")), std::nullopt,
                      source.version, false, source.managedUsername);
    } catch (...) {
        if (self) {
            release(source.id);
        }
        throw;
    }
    reserve(made.id);
    std::exception_ptr failure;
    try {
        if (registered) {
            registered(made);
        }
        const QString from = sourceFolder + QStringLiteral("/data");
        const QString to = directory(made) + QStringLiteral("/data");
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
            ServiceDatabaseCredentials::hasManagedMySQL(source, m_context.root)) {
            ServiceInstance marked = made;
            marked.usesPrivateDatabaseCredentials = true;
            release(made.id);
            update(marked);
            made = marked;
        }
    } catch (...) {
        failure = std::current_exception();
    }
    if (!self) {
        std::rethrow_exception(failure ? failure : std::make_exception_ptr(CancellationError()));
    }
    if (failure) {
        release(made.id);
        try {
            co_await remove(made, true);
        } catch (...) {
            // The clone stays registered when it cannot be removed; the first error is what counts.
        }
        if (self) {
            release(source.id);
        }
        std::rethrow_exception(failure);
    }
    release(made.id);
    release(source.id);
    co_return made;
}

QCoro::Task<ServiceInstance>
ServiceManager::migrationSnapshot(ServiceInstance source, std::function<void(const ServiceInstance &)> made)
{
    const ServiceInstance *registered = find(source.id);
    if (!registered || *registered != source || m_reservedInstances.contains(source.id)) {
        throw KIVError(QStringLiteral("The source service changed or is busy. Review migration again."));
    }
    QPointer<ServiceManager> self(this);
    const QString name = QStringLiteral("Migration snapshot — ") + source.name;
    ServiceInstance snapshot = co_await clone(source, name, std::move(made));
    if (!self) {
        throw CancellationError();
    }
    // Both stay held for the migration, which releases them with finishMigration.
    reserve(source.id);
    reserve(snapshot.id);
    co_return snapshot;
}

QCoro::Task<ServiceInstance> ServiceManager::moveToPort(ServiceInstance instance, int port,
                                                        CancellationToken cancel)
{
    const bool movable = instance.kind == ServiceKind::mysql || instance.kind == ServiceKind::mariaDB ||
                         instance.kind == ServiceKind::postgresql;
    const ServiceInstance *registered = find(instance.id);
    if (!movable || !registered || *registered != instance || m_reservedInstances.contains(instance.id) ||
        m_activeStarts.contains(instance.id) || m_stoppingInstances.contains(instance.id) || m_isBusy) {
        throw KIVError(
            QStringLiteral("Wait for this service’s current operation to finish, then try again."));
    }
    if (port < 1024 || port > 65534) {
        throw KIVError(QStringLiteral("Choose a port from 1024 to 65534."));
    }
    if (port == instance.port) {
        co_return instance;
    }
    const auto isTaken = [this, &instance, port] {
        return conflictsWithRegistered({port}, instance.id) || portIsOpen(port);
    };
    if (isTaken()) {
        throw KIVError(
            QStringLiteral("Port %1 is still in use. Stop the original server in its app, then try again. "
                           "Your KIV service is still available on port %2.")
                .arg(port)
                .arg(instance.port));
    }
    const bool wasRunning = processID(instance).has_value() || status(instance.id).isRunning();
    reserve(instance.id);
    QPointer<ServiceManager> self(this);
    std::exception_ptr failure;
    ServiceInstance moved = instance;
    try {
        if (wasRunning) {
            co_await stop(instance);
        }
        cancel.throwIfCancelled();
        if (!self) {
            throw CancellationError();
        }
        if (isTaken()) {
            throw KIVError(QStringLiteral("Port %1 became unavailable while switching.").arg(port));
        }
        const auto stored = std::find(m_instances.begin(), m_instances.end(), instance);
        if (stored == m_instances.end()) {
            throw KIVError(
                QStringLiteral("The service changed while switching ports. Review it in Services."));
        }
        moved.setPort(port);
        *stored = moved;
        try {
            persist();
        } catch (...) {
            *stored = instance;
            throw;
        }
        Q_EMIT changed();
        if (wasRunning) {
            co_await startProcess(moved, true, std::nullopt, cancel);
            cancel.throwIfCancelled();
            if (!self) {
                throw CancellationError();
            }
            if (!status(instance.id).isRunning()) {
                throw KIVError(m_lastError.value_or(
                    QStringLiteral("The service could not start on port %1.").arg(port)));
            }
        }
    } catch (...) {
        failure = std::current_exception();
    }
    if (!self) {
        std::rethrow_exception(failure ? failure : std::make_exception_ptr(CancellationError()));
    }
    if (!failure) {
        release(instance.id);
        co_return moved;
    }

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
    release(instance.id);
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

QCoro::Task<> ServiceManager::restorePort(ServiceInstance previous, bool wasRunning)
{
    QPointer<ServiceManager> self(this);
    co_await stop(previous);
    if (!self) {
        throw CancellationError();
    }
    const auto stored = std::find_if(m_instances.begin(), m_instances.end(),
                                     [&previous](const ServiceInstance &i) { return i.id == previous.id; });
    if (stored == m_instances.end()) {
        throw KIVError(QStringLiteral("The service entry is unavailable. Its database files were retained."));
    }
    const ServiceInstance current = *stored;
    *stored = previous;
    try {
        persist();
    } catch (...) {
        *stored = current;
        throw;
    }
    Q_EMIT changed();
    if (!wasRunning) {
        co_return;
    }
    co_await startProcess(previous, true, std::nullopt);
    if (!self) {
        throw CancellationError();
    }
    if (!status(previous.id).isRunning()) {
        throw KIVError(QStringLiteral("The original port setting was restored, but the service could not "
                                      "restart. Open its log in Services."));
    }
}

} // namespace kiv
