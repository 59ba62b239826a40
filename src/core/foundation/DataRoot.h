#pragma once

#include <QString>
#include <QStringList>
#include <QUuid>

namespace kiv {

/// The data root as a value: every path under it is built here, so no other code spells the
/// layout. Program entries find the root once with `KIVPaths::root()` and pass this value down;
/// tests build their own over a temporary folder. Building a path touches nothing on disk.
class DataRoot
{
public:
    explicit DataRoot(QString path);
    /// The data root the current process uses (`KIVPaths::root()`), decided at this call.
    static DataRoot current();

    const QString &path() const { return m_path; }
    /// `<root>/<relative>`; `relative` has no leading slash.
    QString file(const QString &relative) const;

    QString bin() const;
    QString shims() const;
    QString logs() const;
    QString runtimes() const;
    /// `<root>/runtimes/<family>`, the managed installs of one runtime family ("php", "bun", "node").
    QString runtimeFamily(const QString &family) const;
    /// `<root>/runtimes/<family>/<version>`, one managed install.
    QString runtimeVersion(const QString &family, const QString &version) const;
    /// `<root>/cache/php-extensions`, the verified PHP package kits runtimes are installed from.
    QString phpPackageCache() const;
    /// `<root>/cache/program-checks.json`, the test runs of site programs that passed.
    QString programChecks() const;
    /// `<root>/cache/composer-checks.json`, the version answers of the Composer programs found.
    QString composerChecks() const;
    /// The folder names of `path`, a path this value built, below the root ("runtimes", "php"
    /// for `runtimeFamily("php")`): for walks that open one folder after the other.
    QStringList componentsOf(const QString &path) const;
    QString services() const;
    QString tools() const;
    /// `<root>/tools/service-runtimes`, the installed signed service-engine packages.
    QString serviceRuntimes() const;
    /// `<root>/php/configurations`, the private configuration profiles of PHP executables.
    QString phpConfigurations() const;
    /// `<root>/php/defaults`, the global PHP defaults every profile scans.
    QString phpDefaults() const;

    /// `<root>/routing`, the gateway's document and certificate.
    QString routing() const;
    /// `<root>/routing/processes`, the notes of the running gateway program.
    QString gatewayProcesses() const;
    /// `<root>/certificates/authority`, the local certificate authority's folder.
    QString certificateAuthority() const;

    /// `<root>/runtime-inventory.json`, the runtimes the terminal shims may run.
    QString runtimeInventory() const;
    /// `<root>/sites.json`, the site registry.
    QString sitesRegistry() const;
    /// `<root>/sites`, the folder of the sites' private folders.
    QString siteFolders() const;
    /// `<root>/sites/<UUID>`, a site's private folder (upper-case UUID, as every stored UUID).
    QString siteFolder(const QUuid &site) const;
    /// `<root>/sites/<UUID>/processes`, the notes of the programs a site runs.
    QString siteProcesses(const QUuid &site) const;
    /// `<root>/sites/<UUID>/proxy`, the folder a proxy site stands on.
    QString proxySiteFolder(const QUuid &site) const;
    /// `<root>/logs/sites/<UUID>.log`.
    QString siteLog(const QUuid &site) const;
    /// `<root>/services.json`, the service registry.
    QString servicesRegistry() const;
    /// `<root>/services/<UUID>`, a service instance's folder.
    QString serviceFolder(const QUuid &instance) const;
    /// `<root>/projects/<UUID>`, what KIV keeps about a site's project folder.
    QString projectFolder(const QUuid &site) const;
    /// `<root>/projects/<UUID>/service-bindings.json`, which service instances a project uses.
    QString projectServiceBindings(const QUuid &site) const;
    /// `<root>/projects/<UUID>/environment-backups`, earlier texts of the project's `.env`.
    QString projectEnvironmentBackups(const QUuid &site) const;
    /// `<root>/backups/project-versions`, earlier project runtime version files.
    QString projectVersionBackups() const;
    /// `<root>/terminal`, the launch scripts opened in a terminal.
    QString terminal() const;
    /// `<root>/diagnostics`, exported support reports.
    QString diagnostics() const;
    /// `<root>/debug/profiles/<UUID>`.
    QString siteProfiles(const QUuid &site) const;
    /// `<root>/package-origin.json`, the package host and key the app was started with in place of
    /// the build's, which the command line then trusts too.
    QString packageOrigin() const;
    /// `<root>/inspector.json`, the event receiver's port and capture token.
    QString inspectorConfiguration() const;
    /// `<root>/inspector/dumps`, the saved history of captured events.
    QString inspectorDumps() const;
    /// `<root>/inspector/dumps-recovery`, interrupted history writes kept aside.
    QString inspectorDumpsRecovery() const;

    friend bool operator==(const DataRoot &, const DataRoot &) = default;

private:
    QString m_path;
};

} // namespace kiv
