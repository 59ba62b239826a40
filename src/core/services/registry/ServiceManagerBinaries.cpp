#include "core/services/registry/ServiceManager.h"

#include <nlohmann/json.hpp>

#include <QDir>
#include <QFileInfo>
#include <QPointer>

#include "core/foundation/CanonicalPath.h"
#include "core/foundation/FolderEntries.h"
#include "core/foundation/KIVPaths.h"
#include "core/services/engines/ServiceEngineSource.h"
#include "core/services/engines/ServiceRuntimeVersion.h"
#include "core/services/registry/ServiceLegacyRuntimeMigration.h"

namespace kiv {

using namespace Qt::StringLiterals;

namespace {

std::optional<ServiceRuntimeBinding> readBinding(const QString &folder)
{
    const auto record = ServiceRuntimeRecordStore::read(ServiceRuntimeRecordStore::bindingName, folder);
    return record ? std::optional<ServiceRuntimeBinding>(record->get<ServiceRuntimeBinding>()) : std::nullopt;
}

bool matches(const PrebuiltServiceDownload::InstalledRuntime &runtime, const ServiceRuntimeBinding &binding)
{
    return binding.packageID == runtime.package.id && binding.kind == runtime.package.kind &&
           binding.version == runtime.package.version &&
           binding.compatibilityLine == runtime.package.compatibilityLine && !binding.legacyExecutable &&
           !binding.legacySHA256;
}

bool holdsData(const QString &folder)
{
    QStringList names = folderEntryNames(folder + u"/data"_s);
    names.removeAll(u".DS_Store"_s);
    return !names.isEmpty();
}

/// Debian installs each PostgreSQL major version in a folder of its own.
std::optional<QString> debianPostgres(const QString &version)
{
    const QString base = u"/usr/lib/postgresql"_s;
    QStringList majors;
    if (version == u"Default") {
        try {
            majors = folderEntryNames(base);
        } catch (const std::exception &) {
        }
        std::sort(majors.begin(), majors.end(),
                  [](const QString &a, const QString &b) { return a.toInt() > b.toInt(); });
    } else {
        majors = {version};
    }
    for (const QString &major : majors) {
        const QString candidate = base + u'/' + major + u"/bin/postgres"_s;
        if (KIVPaths::isIndependentExecutable(candidate)) {
            return candidate;
        }
    }
    return std::nullopt;
}

} // namespace

std::optional<PrebuiltServiceDownload::InstalledRuntime>
ServiceManager::signedRuntime(const ServiceInstance &instance) const
{
    try {
        const std::optional<ServiceRuntimeBinding> binding = readBinding(directory(instance));
        if (!binding || binding->kind != instance.kind || !binding->packageID) {
            return std::nullopt;
        }
        if (const auto cached = m_authenticatedRuntimes.find(*binding->packageID);
            cached != m_authenticatedRuntimes.end() && matches(cached->second, *binding)) {
            return cached->second;
        }
        const auto runtime = m_context.engines->installedPackage(*binding->packageID, instance.kind, false);
        if (!runtime || !matches(*runtime, *binding)) {
            return std::nullopt;
        }
        m_authenticatedRuntimes[runtime->package.id] = *runtime;
        return runtime;
    } catch (const std::exception &) {
        return std::nullopt;
    }
}

std::optional<QString> ServiceManager::executable(ServiceKind kind, const QString &version) const
{
    const auto runtime = m_context.engines->installed(kind, version, std::nullopt, false);
    return runtime ? std::optional<QString>(runtime->executable()) : std::nullopt;
}

std::optional<QString> ServiceManager::executable(const ServiceInstance &instance) const
{
    const QString folder = directory(instance);
    try {
        if (const std::optional<ServiceRuntimeBinding> binding = readBinding(folder)) {
            if (binding->kind != instance.kind) {
                return std::nullopt;
            }
            if (binding->packageID) {
                const auto runtime = signedRuntime(instance);
                return runtime ? std::optional<QString>(runtime->executable()) : std::nullopt;
            }
            if (binding->legacyExecutable && KIVPaths::isIndependentExecutable(*binding->legacyExecutable)) {
                return binding->legacyExecutable;
            }
            return std::nullopt;
        }
        const bool data = holdsData(folder);
        const auto policy = ServiceRuntimeRecordStore::read(ServiceRuntimeRecordStore::policyName, folder);
        if (!policy) {
            // The same choice as the start's: an instance that predates the runtime records runs
            // the server found outside KIV (under the path the start records), and only a fresh
            // one without such a server gets the installed package.
            if (data || m_legacyMigration->isCandidate(instance.id)) {
                const auto legacy =
                    findLegacyExecutable(m_context.root, instance.kind, requiredVersion(instance));
                if (legacy) {
                    return legacyProgramPath(*legacy);
                }
                if (data) {
                    return std::nullopt;
                }
            }
        } else if (policy->value("schemaVersion", 0) != ServiceRuntimeRecordStore::policySchemaVersion ||
                   data) {
            // An instance created under the policy that already has data must have a binding.
            return std::nullopt;
        }
    } catch (const std::exception &) {
        return std::nullopt;
    }
    return executable(instance.kind, requiredVersion(instance));
}

std::optional<QString> ServiceManager::findLegacyExecutable(const DataRoot &root, ServiceKind kind,
                                                            const QString &version)
{
    const QString name = executableName(kind);
    QStringList candidates;
    if (version == u"Default") {
        candidates << root.bin() + u'/' + name;
    }
    const QString tools = root.tools() + u'/' + rawValue(kind) + u'/' + version;
    candidates << tools + u'/' + name << tools + u"/bin/"_s + name;
    if (const std::optional<QString> formulaName = formula(kind, version)) {
        for (const QString &prefix : {u"/opt/homebrew"_s, u"/usr/local"_s}) {
            candidates << prefix + u"/opt/"_s + *formulaName + u"/bin/"_s + name
                       << prefix + u"/opt/"_s + *formulaName + u"/sbin/"_s + name;
        }
    }
    for (const QString &candidate : candidates) {
        if (KIVPaths::isIndependentExecutable(candidate)) {
            return candidate;
        }
    }
    if (kind == ServiceKind::postgresql) {
        if (const auto debian = debianPostgres(version)) {
            return debian;
        }
    }
    return version == u"Default" ? KIVPaths::executable(name) : std::nullopt;
}

QString ServiceManager::legacyProgramPath(const QString &found)
{
    const QString resolved = canonicalPath(found);
    const QString name = QFileInfo(standardizedPath(found)).fileName();
    if (QFileInfo(resolved).fileName() == name) {
        return resolved;
    }
    return canonicalPath(QFileInfo(standardizedPath(found)).path()) + u'/' + name;
}

QCoro::Task<> ServiceManager::refreshInstalledVersion(ServiceInstance instance)
{
    const QUuid id = instance.id;
    const ServiceInstance *registered = find(id);
    if (!registered) {
        co_return;
    }
    const ServiceInstance current = *registered;
    const auto store = [this, &id](std::optional<QString> version) {
        const auto found = m_installedVersions.find(id);
        const std::optional<QString> stored =
            found == m_installedVersions.end() ? std::nullopt : std::optional<QString>(found->second);
        if (stored == version) {
            return;
        }
        if (version) {
            m_installedVersions[id] = *version;
        } else {
            m_installedVersions.erase(id);
        }
        Q_EMIT changed();
    };
    if (const auto runtime = signedRuntime(current)) {
        store(runtime->package.version);
        co_return;
    }
    const QString required = requiredVersion(current);
    const std::optional<QString> program = executable(current);
    if (!program) {
        store(std::nullopt);
        co_return;
    }
    QPointer<ServiceManager> self(this);
    const std::optional<QString> version = co_await m_versionCache->version(current.kind, *program);
    if (!self) {
        co_return;
    }
    const ServiceInstance *again = find(id);
    // The probe answered for a binary that is no longer the instance's.
    if (!again || requiredVersion(*again) != required || executable(*again) != program) {
        co_return;
    }
    store(version);
}

} // namespace kiv
