#include "core/foundation/DataRoot.h"

#include <utility>

#include "core/foundation/KIVPaths.h"
#include "core/foundation/StoredJson.h"

namespace kiv {

DataRoot::DataRoot(QString path)
    : m_path(std::move(path))
{
    while (m_path.size() > 1 && m_path.endsWith(QLatin1Char('/'))) {
        m_path.chop(1);
    }
}

DataRoot DataRoot::current()
{
    return DataRoot(KIVPaths::root());
}

QString DataRoot::file(const QString &relative) const
{
    // The file system's root is the one root that already ends in its separator.
    return m_path.endsWith(QLatin1Char('/')) ? m_path + relative : m_path + QLatin1Char('/') + relative;
}

QString DataRoot::bin() const
{
    return file(QStringLiteral("bin"));
}

QString DataRoot::shims() const
{
    return file(QStringLiteral("shims"));
}

QString DataRoot::logs() const
{
    return file(QStringLiteral("logs"));
}

QString DataRoot::runtimes() const
{
    return file(QStringLiteral("runtimes"));
}

QString DataRoot::runtimeFamily(const QString &family) const
{
    return runtimes() + QLatin1Char('/') + family;
}

QString DataRoot::runtimeVersion(const QString &family, const QString &version) const
{
    return runtimeFamily(family) + QLatin1Char('/') + version;
}

QString DataRoot::phpPackageCache() const
{
    return file(QStringLiteral("cache/php-extensions"));
}

QString DataRoot::programChecks() const
{
    return file(QStringLiteral("cache/program-checks.json"));
}

QString DataRoot::composerChecks() const
{
    return file(QStringLiteral("cache/composer-checks.json"));
}

QStringList DataRoot::componentsOf(const QString &path) const
{
    const QString prefix = m_path.endsWith(QLatin1Char('/')) ? m_path : m_path + QLatin1Char('/');
    Q_ASSERT(path.startsWith(prefix) && "a path built by this data root");
    return path.mid(prefix.size()).split(QLatin1Char('/'));
}

QString DataRoot::services() const
{
    return file(QStringLiteral("services"));
}

QString DataRoot::tools() const
{
    return file(QStringLiteral("tools"));
}

QString DataRoot::serviceRuntimes() const
{
    return file(QStringLiteral("tools/service-runtimes"));
}

QString DataRoot::phpConfigurations() const
{
    return file(QStringLiteral("php/configurations"));
}

QString DataRoot::phpDefaults() const
{
    return file(QStringLiteral("php/defaults"));
}

QString DataRoot::routing() const
{
    return file(QStringLiteral("routing"));
}

QString DataRoot::gatewayProcesses() const
{
    return routing() + QStringLiteral("/processes");
}

QString DataRoot::servicesRegistry() const
{
    return file(QStringLiteral("services.json"));
}

QString DataRoot::serviceFolder(const QUuid &instance) const
{
    return services() + QLatin1Char('/') + StoredJson::uuid(instance);
}

QString DataRoot::projectFolder(const QUuid &site) const
{
    return file(QStringLiteral("projects/") + StoredJson::uuid(site));
}

QString DataRoot::projectServiceBindings(const QUuid &site) const
{
    return projectFolder(site) + QStringLiteral("/service-bindings.json");
}

QString DataRoot::projectEnvironmentBackups(const QUuid &site) const
{
    return projectFolder(site) + QStringLiteral("/environment-backups");
}

QString DataRoot::projectVersionBackups() const
{
    return file(QStringLiteral("backups/project-versions"));
}

QString DataRoot::terminal() const
{
    return file(QStringLiteral("terminal"));
}

QString DataRoot::diagnostics() const
{
    return file(QStringLiteral("diagnostics"));
}

QString DataRoot::certificateAuthority() const
{
    return file(QStringLiteral("certificates/authority"));
}

QString DataRoot::runtimeInventory() const
{
    return file(QStringLiteral("runtime-inventory.json"));
}

QString DataRoot::sitesRegistry() const
{
    return file(QStringLiteral("sites.json"));
}

QString DataRoot::siteFolders() const
{
    return file(QStringLiteral("sites"));
}

QString DataRoot::siteFolder(const QUuid &site) const
{
    return siteFolders() + QLatin1Char('/') + StoredJson::uuid(site);
}

QString DataRoot::siteProcesses(const QUuid &site) const
{
    return siteFolder(site) + QStringLiteral("/processes");
}

QString DataRoot::proxySiteFolder(const QUuid &site) const
{
    return siteFolder(site) + QStringLiteral("/proxy");
}

QString DataRoot::siteLog(const QUuid &site) const
{
    return logs() + QStringLiteral("/sites/") + StoredJson::uuid(site) + QStringLiteral(".log");
}

QString DataRoot::siteProfiles(const QUuid &site) const
{
    return file(QStringLiteral("debug/profiles/") + StoredJson::uuid(site));
}

QString DataRoot::packageOrigin() const
{
    return file(QStringLiteral("package-origin.json"));
}

QString DataRoot::inspectorConfiguration() const
{
    return file(QStringLiteral("inspector.json"));
}

QString DataRoot::inspectorDumps() const
{
    return file(QStringLiteral("inspector/dumps"));
}

QString DataRoot::inspectorDumpsRecovery() const
{
    return file(QStringLiteral("inspector/dumps-recovery"));
}

} // namespace kiv
