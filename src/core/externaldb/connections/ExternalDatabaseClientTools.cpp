#include <sys/stat.h>

#include <algorithm>

#include <QCollator>
#include <QDir>
#include <QRegularExpression>

#include "core/externaldb/connections/ExternalDatabaseClient.h"
#include "core/foundation/BackgroundWork.h"
#include "core/foundation/CanonicalPath.h"
#include "core/foundation/KIVError.h"
#include "core/foundation/KIVPaths.h"
#include "core/packages/services/ServicePackageFiles.h"

namespace kiv::ExternalDatabaseClient {

using namespace Qt::StringLiterals;

namespace {

const QString missingClient = u"The selected runtime does not include the required database client."_s;
const QString missingSourceClient =
    u"The selected source runtime does not include the required database client."_s;

bool isUnderForeignTool(const QString &path)
{
    for (const QString &component : canonicalPath(path).split(u'/', Qt::SkipEmptyParts)) {
        const QString lower = component.toLower();
        if (lower == u"ruru"_s || lower == u"ruru.app"_s) {
            return true;
        }
    }
    return false;
}

/// The package id when `program` lies at <package>/payload/bin/<program>.
std::optional<QString> candidatePackage(const QString &program)
{
    const QStringList components = standardizedPath(program).split(u'/', Qt::SkipEmptyParts);
    if (components.size() < 4 || components[components.size() - 2] != u"bin"_s ||
        components[components.size() - 3] != u"payload"_s) {
        return std::nullopt;
    }
    return components[components.size() - 4];
}

QStringList alternatives(const QString &tool)
{
    if (tool == u"mariadb"_s) {
        return {u"mariadb"_s, u"mysql"_s};
    }
    if (tool == u"mariadb-dump"_s) {
        return {u"mariadb-dump"_s, u"mysqldump"_s};
    }
    return {tool};
}

QStringList formulas(ServiceKind kind)
{
    switch (kind) {
    case ServiceKind::mysql:
        return {u"mysql"_s, u"mysql-client"_s, u"mariadb"_s};
    case ServiceKind::mariaDB:
        return {u"mariadb"_s, u"mysql"_s, u"mysql-client"_s};
    default:
        return {u"postgresql"_s, u"libpq"_s};
    }
}

/// The sub-folders of `folder` ordered by preference: a name holding the preferred major version
/// first, then the greater name by natural order (10.11 before 10.6).
QStringList versionDirectories(const QString &folder, const std::optional<QString> &preferred,
                               const std::function<bool(const QString &)> &accepting = {})
{
    const QDir directory(folder);
    const QFileInfoList entries =
        directory.entryInfoList(QDir::AllEntries | QDir::NoDotAndDotDot, QDir::Unsorted);
    QStringList kept;
    int examined = 0;
    for (const QFileInfo &entry : entries) {
        if (accepting && !accepting(entry.fileName())) {
            continue;
        }
        if (++examined > 256) {
            break;
        }
        if (entry.isDir()) {
            kept << entry.filePath();
        }
    }
    std::optional<QString> major;
    if (preferred) {
        for (const QString &piece : preferred->split(u'.')) {
            if (!piece.isEmpty()) {
                major = piece;
                break;
            }
        }
    }
    QCollator collator;
    collator.setNumericMode(true);
    collator.setCaseSensitivity(Qt::CaseInsensitive);
    std::stable_sort(kept.begin(), kept.end(), [&](const QString &a, const QString &b) {
        const QString nameA = lastPathComponent(a);
        const QString nameB = lastPathComponent(b);
        if (major) {
            const bool hasA = nameA.contains(*major);
            const bool hasB = nameB.contains(*major);
            if (hasA != hasB) {
                return hasA;
            }
        }
        return collator.compare(nameA, nameB) > 0;
    });
    return kept;
}

QString versionKey(const ExternalDatabaseConnection &connection)
{
    if (!connection.versionHint) {
        return {};
    }
    const QStringList pieces = connection.versionHint->split(u'.', Qt::SkipEmptyParts);
    return pieces.mid(0, connection.kind == ServiceKind::postgresql ? 1 : 2).join(u'.');
}

bool passesEngineTest(const QString &candidate, const QString &name, ServiceKind kind)
{
    if (!KIVPaths::isExecutableFile(candidate)) {
        return false;
    }
    bool mariadbComponent = false;
    for (const QString &component : canonicalPath(candidate).split(u'/', Qt::SkipEmptyParts)) {
        mariadbComponent = mariadbComponent || component.toLower().startsWith(u"mariadb"_s);
    }
    if (kind == ServiceKind::mysql) {
        return !mariadbComponent;
    }
    if (kind == ServiceKind::mariaDB && (name == u"mysql"_s || name == u"mysqldump"_s)) {
        return mariadbComponent;
    }
    return true;
}

QStringList searchFolders(const ExternalDatabaseConnection &connection, const QString &servicesRoot,
                          const SearchPlaces &places)
{
    const ServiceKind kind = connection.kind;
    const std::optional<QString> &hint = connection.versionHint;
    QStringList folders = {servicesRoot + u"/bin"_s};
    QStringList toolFolders = {servicesRoot + u"/tools/"_s + rawValue(kind)};
    if (kind == ServiceKind::postgresql) {
        toolFolders << servicesRoot + u"/tools/postgresql-runtime"_s;
    }
    for (const QString &toolFolder : toolFolders) {
        for (const QString &version : versionDirectories(toolFolder, hint)) {
            folders << version + u"/bin"_s << version;
        }
    }
    const QString ruru = places.home + u"/Library/Application Support/Ruru/bin"_s;
    folders << ruru;
    const auto ruruEngine = [kind](const QString &name) {
        const QString lower = name.toLower();
        return kind == ServiceKind::postgresql ? lower.contains(u"postgres"_s)
                                               : lower.contains(u"mysql"_s) || lower.contains(u"maria"_s);
    };
    for (const QString &engine : versionDirectories(ruru, hint, ruruEngine)) {
        folders << engine + u"/bin"_s << engine;
        for (const QString &version : versionDirectories(engine, hint)) {
            folders << version + u"/bin"_s << version;
        }
    }
    if (kind == ServiceKind::postgresql) {
        for (const QString &app :
             {places.applications + u"/Postgres.app"_s, places.home + u"/Applications/Postgres.app"_s}) {
            for (const QString &version : versionDirectories(app + u"/Contents/Versions"_s, hint)) {
                folders << version + u"/bin"_s;
            }
        }
    } else {
        const QString mamp = places.applications + u"/MAMP"_s;
        folders << mamp + u"/Library/bin"_s << mamp + u"/bin/mysql/bin"_s;
        for (const QString &version :
             versionDirectories(mamp + u"/Library/bin"_s, hint,
                                [](const QString &name) { return name.startsWith(u"mysql"_s); })) {
            folders << version + u"/bin"_s << version;
        }
    }
    const QStringList formulaNames = formulas(kind);
    for (const QString &prefix : places.homebrewPrefixes) {
        const auto isFormula = [&formulaNames](const QString &name) {
            return std::any_of(formulaNames.begin(), formulaNames.end(), [&name](const QString &formula) {
                return name == formula || name.startsWith(formula + u'@');
            });
        };
        for (const QString &version : versionDirectories(prefix + u"/opt"_s, hint, isFormula)) {
            folders << version + u"/bin"_s;
        }
        for (const QString &formula : formulaNames) {
            folders << prefix + u"/opt/"_s + formula + u"/bin"_s;
        }
        folders << prefix + u"/bin"_s;
    }
    // The system's own packages: Debian keeps each PostgreSQL release's programs in a folder of
    // its own and the MariaDB clients in the common program folder.
    if (kind == ServiceKind::postgresql) {
        for (const QString &version : versionDirectories(places.postgresReleases, hint)) {
            folders << version + u"/bin"_s;
        }
    }
    folders << places.systemPrograms;
    return folders;
}

} // namespace

SearchPlaces SearchPlaces::standard()
{
    return SearchPlaces{
        .home = QDir::homePath(),
        .homebrewPrefixes = {u"/opt/homebrew"_s, u"/usr/local"_s},
        .applications = u"/Applications"_s,
        .postgresReleases = u"/usr/lib/postgresql"_s,
        .systemPrograms = {u"/usr/bin"_s},
    };
}

QString VerifiedRuntime::tool(const QString &name, ServiceKind requested) const
{
    const auto found = clients.find(name);
    if (requested != kind || found == clients.end()) {
        throw KIVError(missingClient);
    }
    if (fingerprint && package) {
        if (ServicePackageExecutionIdentity::snapshot(*package, servicesRoot) != *fingerprint) {
            throw KIVError(
                u"The service package changed during this operation. Its client was not run. Try again."_s);
        }
    }
    if (!KIVPaths::isIndependentExecutable(found->second) || isUnderForeignTool(found->second)) {
        throw KIVError(u"The selected database client changed or is unavailable."_s);
    }
    return found->second;
}

QCoro::Task<VerifiedRuntime> verifiedRuntime(QString executable, ServiceKind kind, QString servicesRoot,
                                             PrebuiltServiceDownload::Configuration configuration,
                                             CancellationToken cancel)
{
    auto check = [executable, kind, servicesRoot, configuration, cancel]() -> VerifiedRuntime {
        const QString program = standardizedPath(executable);
        if (const std::optional<QString> id = candidatePackage(program)) {
            const auto first =
                PrebuiltServiceDownload::installed(*id, kind, servicesRoot, false, configuration, cancel);
            if (first && standardizedPath(first->executable()) == program) {
                const auto again = PrebuiltServiceDownload::installed(
                    first->package.id, first->package.kind, servicesRoot, false, configuration, cancel);
                if (!again || again->package != first->package || again->root != first->root) {
                    throw KIVError(u"The service package changed before its client could be checked."_s);
                }
                const auto before = ServicePackageExecutionIdentity::snapshot(*again, servicesRoot, cancel);
                ServicePackageFiles::verify(again->root, again->package, cancel);
                ServicePackageFiles::validateEntrypoints(again->root, again->package);
                if (ServicePackageExecutionIdentity::snapshot(*again, servicesRoot, cancel) != before) {
                    throw KIVError(
                        u"The service package changed while its client was being checked. Try again."_s);
                }
                return VerifiedRuntime{.kind = kind,
                                       .executable = again->executable(),
                                       .clients = again->clients(),
                                       .fingerprint = before,
                                       .package = again,
                                       .servicesRoot = servicesRoot};
            }
        }
        const QString store =
            canonicalPath(standardizedPath(servicesRoot + u"/tools/service-runtimes"_s)) + u'/';
        if (canonicalPath(program).startsWith(store) || !KIVPaths::isIndependentExecutable(executable) ||
            isUnderForeignTool(executable)) {
            throw KIVError(u"The exact signed database runtime is unavailable or changed."_s);
        }
        VerifiedRuntime runtime{.kind = kind,
                                .executable = executable,
                                .clients = {},
                                .fingerprint = std::nullopt,
                                .package = std::nullopt,
                                .servicesRoot = servicesRoot};
        const QString folder = executable.left(executable.lastIndexOf(u'/'));
        for (const QString &tool : supportedTools(kind)) {
            const QString candidate = folder + u'/' + tool;
            if (KIVPaths::isExecutableFile(candidate) && !isUnderForeignTool(candidate)) {
                runtime.clients.emplace(tool, candidate);
            }
        }
        return runtime;
    };
    QCoro::Task<VerifiedRuntime> checking = runInBackground(std::move(check));
    co_return co_await std::move(checking);
}

namespace {

/// One of `names` that goes with the server the connection recovers from: among the clients of
/// the KIV package the server belongs to, else beside the server's program.
ResolvedTool sourceClient(const QStringList &names, const ExternalDatabaseConnection &connection,
                          const QString &servicesRoot,
                          const PrebuiltServiceDownload::Configuration &configuration)
{
    const QString program = standardizedPath(connection.recoverySource->executable);
    if (const std::optional<QString> id = candidatePackage(program)) {
        const auto runtime =
            PrebuiltServiceDownload::installed(*id, connection.kind, servicesRoot, false, configuration);
        if (runtime && standardizedPath(runtime->executable()) == program) {
            const std::map<QString, QString> clients = runtime->clients();
            for (const QString &name : names) {
                if (const auto found = clients.find(name); found != clients.end()) {
                    return ResolvedTool{found->second, runtime};
                }
            }
            throw KIVError(missingSourceClient);
        }
    }
    const QString &stored = connection.recoverySource->executable;
    const QString folder = stored.left(stored.lastIndexOf(u'/'));
    // A system install keeps its server in sbin and the installation's own clients in the bin
    // beside it (Debian's /usr/sbin/mariadbd with /usr/bin/mariadb).
    QStringList folders{folder};
    if (folder.endsWith(u"/sbin"_s)) {
        folders << folder.chopped(4) + u"bin"_s;
    }
    for (const QString &place : folders) {
        for (const QString &name : names) {
            if (KIVPaths::isIndependentExecutable(place + u'/' + name)) {
                return ResolvedTool{place + u'/' + name, std::nullopt};
            }
        }
    }
    throw KIVError(missingSourceClient);
}

/// One of `names` among the clients of the recommended installed runtime, else the default one.
std::optional<ResolvedTool> managedClient(const QStringList &names,
                                          const ExternalDatabaseConnection &connection,
                                          const QString &servicesRoot,
                                          const PrebuiltServiceDownload::Configuration &configuration)
{
    const QString recommended = recommendedRuntimeVersion(connection);
    QStringList versions = {recommended};
    if (recommended != u"Default"_s) {
        versions << u"Default"_s;
    }
    for (const QString &version : versions) {
        const auto lookup = PrebuiltServiceDownload::installed(connection.kind, version, std::nullopt,
                                                               servicesRoot, false, configuration);
        if (lookup.runtime) {
            const std::map<QString, QString> clients = lookup.runtime->clients();
            for (const QString &name : names) {
                if (const auto found = clients.find(name); found != clients.end()) {
                    return ResolvedTool{found->second, lookup.runtime};
                }
            }
        }
    }
    return std::nullopt;
}

} // namespace

ResolvedTool resolvedTool(const QString &tool, const ExternalDatabaseConnection &connection,
                          const QString &servicesRoot,
                          const PrebuiltServiceDownload::Configuration &configuration,
                          const SearchPlaces &places)
{
    connection.validate();
    if (!supportedTools(connection.kind).contains(tool)) {
        throw KIVError(u"This database client is not supported."_s);
    }
    const QStringList names = alternatives(tool);
    if (connection.recoverySource) {
        return sourceClient(names, connection, servicesRoot, configuration);
    }
    if (std::optional<ResolvedTool> managed = managedClient(names, connection, servicesRoot, configuration)) {
        return std::move(*managed);
    }
    const QStringList folders = searchFolders(connection, servicesRoot, places);
    const QString key = versionKey(connection);
    for (const QString &name : names) {
        QStringList matches;
        for (const QString &folder : folders) {
            if (passesEngineTest(folder + u'/' + name, name, connection.kind)) {
                matches << folder + u'/' + name;
            }
        }
        if (matches.isEmpty()) {
            continue;
        }
        if (!key.isEmpty()) {
            const QRegularExpression pattern(u"(?:^|[@_-])"_s + QRegularExpression::escape(key) +
                                             u"(?:[.-]|$)"_s);
            for (const QString &match : matches) {
                const QString folder = parentPath(match);
                for (const QString &path : {folder, canonicalPath(folder)}) {
                    const QStringList components = path.split(u'/', Qt::SkipEmptyParts);
                    for (qsizetype index = std::max<qsizetype>(0, components.size() - 3);
                         index < components.size(); ++index) {
                        if (pattern.match(components[index]).hasMatch()) {
                            return ResolvedTool{match, std::nullopt};
                        }
                    }
                }
            }
        }
        return ResolvedTool{matches.front(), std::nullopt};
    }
    throw KIVError(
        u"The "_s + title(connection.kind) +
        u" command-line client could not be found. Install its runtime in KIV or select an existing "
        u"installation that includes "_s +
        tool + u'.');
}

bool isAvailable(const ExternalDatabaseConnection &connection, const QString &servicesRoot,
                 const PrebuiltServiceDownload::Configuration &configuration)
{
    try {
        resolvedTool(mainTool(connection.kind), connection, servicesRoot, configuration);
        return true;
    } catch (...) {
        return false;
    }
}

QString recommendedRuntimeVersion(const ExternalDatabaseConnection &connection)
{
    if (!connection.versionHint) {
        return u"Default"_s;
    }
    static const QRegularExpression number(u"[0-9]+(?:\\.[0-9]+){0,2}"_s);
    const QRegularExpressionMatch match = number.match(*connection.versionHint);
    if (!match.hasMatch()) {
        return u"Default"_s;
    }
    const QStringList pieces = match.captured().split(u'.', Qt::SkipEmptyParts);
    const QString release = pieces.mid(0, connection.kind == ServiceKind::postgresql ? 1 : 2).join(u'.');
    return versions(connection.kind).contains(release) ? release : u"Default"_s;
}

} // namespace kiv::ExternalDatabaseClient
