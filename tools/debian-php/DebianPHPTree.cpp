#include "DebianPHPTree.h"

#include <algorithm>
#include <map>
#include <set>
#include <stdexcept>

#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QRegularExpression>

#include <nlohmann/json.hpp>

#include "DebianPackages.h"
#include "core/foundation/JsonQt.h"
#include "core/packages/php/PHPReleaseCompatibility.h"
#include "package-kit/HostWords.h"

namespace kiv::devtools::DebianPHPTree {

namespace {

const QString extensionFolder = QStringLiteral("/usr/lib/php/20220829");

/// Debian's notices: PHP's (shared by all of PHP's own packages) and those of the PECL modules.
const std::pair<const char *, const char *> notices[] = {
    {"licenses/PHP.txt", "/usr/share/doc/php8.2-common/copyright"},
    {"licenses/Xdebug.txt", "/usr/share/doc/php8.2-xdebug/copyright"},
    {"licenses/redis.txt", "/usr/share/doc/php8.2-redis/copyright"},
    {"licenses/igbinary.txt", "/usr/share/doc/php8.2-igbinary/copyright"},
};

[[noreturn]] void fail(const QString &sentence)
{
    throw std::runtime_error(sentence.toStdString());
}

/// Where tools/debian-php/fetch-php-modules.sh unpacks the Redis module's packages, which the
/// run command only downloads: installed, they would load into the machine's own PHP.
QString unpackedModules()
{
    const QString cache = qEnvironmentVariable("XDG_CACHE_HOME");
    return (cache.startsWith(QLatin1Char('/')) ? cache
                                               : qEnvironmentVariable("HOME") + QStringLiteral("/.cache")) +
           QStringLiteral("/kiv-dev-origin/debian-php-modules/current");
}

/// The installed file, else the same file of the unpacked packages.
QString installedOrUnpacked(const QString &path)
{
    if (QFile::exists(path)) {
        return path;
    }
    const QString unpacked = unpackedModules() + path;
    return QFile::exists(unpacked) ? unpacked : path;
}

/// Modules that load only after another module of another Debian package: Debian builds its Redis
/// module with igbinary's serializer.
const std::map<QString, QString> neededModules{
    {QStringLiteral("redis"), QStringLiteral("igbinary")},
};

/// The Debian package that installs `path`, one of the files the tree is made of.
QString debianPackageOf(const QString &path)
{
    if (path == phpProgram) {
        return QStringLiteral("php8.2-cli");
    }
    if (path == fpmProgram) {
        return QStringLiteral("php8.2-fpm");
    }
    static const QString documents = QStringLiteral("/usr/share/doc/");
    if (path.startsWith(documents)) {
        return path.mid(documents.size()).section(u'/', 0, 0);
    }
    // A module: most are in the package of their own name, the rest with their kin.
    static const std::map<QString, QString> grouped{
        {QStringLiteral("mysqlnd"), QStringLiteral("mysql")},
        {QStringLiteral("mysqli"), QStringLiteral("mysql")},
        {QStringLiteral("pdo_mysql"), QStringLiteral("mysql")},
        {QStringLiteral("pdo_pgsql"), QStringLiteral("pgsql")},
        {QStringLiteral("pdo_sqlite"), QStringLiteral("sqlite3")},
        {QStringLiteral("dom"), QStringLiteral("xml")},
        {QStringLiteral("simplexml"), QStringLiteral("xml")},
        {QStringLiteral("xmlreader"), QStringLiteral("xml")},
        {QStringLiteral("xmlwriter"), QStringLiteral("xml")},
        {QStringLiteral("xsl"), QStringLiteral("xml")},
    };
    static const QStringList own{
        QStringLiteral("bcmath"),   QStringLiteral("curl"),    QStringLiteral("gd"),
        QStringLiteral("igbinary"), QStringLiteral("intl"),    QStringLiteral("mbstring"),
        QStringLiteral("mysql"),    QStringLiteral("opcache"), QStringLiteral("pgsql"),
        QStringLiteral("readline"), QStringLiteral("redis"),   QStringLiteral("sqlite3"),
        QStringLiteral("xdebug"),   QStringLiteral("xml"),     QStringLiteral("zip"),
    };
    const QString name = QFileInfo(path).completeBaseName();
    const auto group = grouped.find(name);
    const QString package = group != grouped.end() ? group->second : name;
    return QStringLiteral("php8.2-") + (own.contains(package) ? package : QStringLiteral("common"));
}

QByteArray contentsOf(const QString &path)
{
    QFile file(installedOrUnpacked(path));
    if (!file.open(QIODevice::ReadOnly)) {
        using test::HostWords::Audience;
        fail(test::HostWords::audience() == Audience::sourceTree
                 ? QStringLiteral(
                       "%1 is missing; run scripts/install-deps.sh (for the Redis and igbinary modules, "
                       "tools/debian-php/fetch-php-modules.sh).")
                       .arg(path)
                 : QStringLiteral("%1 is missing; %2.")
                       .arg(path, test::HostWords::installAdvice({debianPackageOf(path)})));
    }
    return file.readAll();
}

QString reportedVersion(const QString &program, const QString &kind)
{
    QProcess process;
    process.start(program, {QStringLiteral("-n"), QStringLiteral("-v")});
    if (!process.waitForFinished(15'000) || process.exitCode() != 0) {
        fail(QStringLiteral("%1 did not report its version; %2.")
                 .arg(program, test::HostWords::installAdvice({debianPackageOf(program)})));
    }
    const QRegularExpressionMatch match =
        QRegularExpression(QStringLiteral("^PHP (\\d+\\.\\d+\\.\\d+) \\(%1\\)").arg(kind))
            .match(QString::fromUtf8(process.readAllStandardOutput()));
    if (!match.hasMatch()) {
        fail(QStringLiteral("%1 did not report its version.").arg(program));
    }
    return match.captured(1);
}

/// The tree without the `leftOut` modules and the notices of their packages; `packages`, when
/// given, receives the Debian packages its files come from.
Tree makeTree(const std::set<QString> &leftOut, std::set<QString> *packages = nullptr)
{
    const QString phpVersion = version();
    Tree files{
        {QStringLiteral("bin/php"), {contentsOf(phpProgram), 0755}},
        {QStringLiteral("bin/php-fpm"), {contentsOf(fpmProgram), 0755}},
        {PHPReleaseCompatibility::profileFilePath,
         {QByteArray::fromStdString(
             nlohmann::json(PHPReleaseCompatibility::profile(phpVersion,
                                                             PHPReleaseCompatibility::Build::debian, leftOut))
                 .dump(2))}},
    };
    std::map<QString, QString> modules = moduleFiles();
    std::set<QString> keptPackages;
    for (auto module = modules.begin(); module != modules.end();) {
        if (leftOut.contains(module->first)) {
            module = modules.erase(module);
            continue;
        }
        keptPackages.insert(debianPackageOf(module->second));
        ++module;
    }
    for (const auto &[path, source] : notices) {
        const QString package = debianPackageOf(QString::fromLatin1(source));
        if (package == QLatin1StringView("php8.2-common") || keptPackages.contains(package)) {
            files.emplace(QString::fromLatin1(path), File{contentsOf(QString::fromLatin1(source))});
        }
    }
    for (const auto &[name, file] : modules) {
        files.emplace(QStringLiteral("modules/") + name + QStringLiteral(".so"), File{contentsOf(file)});
    }
    if (packages) {
        *packages = std::move(keptPackages);
        packages->insert(
            {debianPackageOf(phpProgram), debianPackageOf(fpmProgram), QStringLiteral("php8.2-common")});
    }
    return files;
}

} // namespace

QString version()
{
    const QString php = reportedVersion(phpProgram, QStringLiteral("cli"));
    if (reportedVersion(fpmProgram, QStringLiteral("fpm-fcgi")) != php) {
        fail(
            QStringLiteral("Debian's PHP and PHP-FPM report different versions; finish their update first."));
    }
    return php;
}

std::map<QString, QString> moduleFiles()
{
    std::map<QString, QString> files;
    for (const auto &[name, moduleVersion] :
         PHPReleaseCompatibility::moduleVersions(QString(), PHPReleaseCompatibility::Build::debian)) {
        files.emplace(name,
                      installedOrUnpacked(extensionFolder + QLatin1Char('/') + name + QStringLiteral(".so")));
    }
    return files;
}

Tree tree()
{
    return makeTree({});
}

InstalledTree installedTree()
{
    // Module name to its Debian package, for the modules a Debian build may leave out.
    std::map<QString, QString> optional;
    QStringList packages;
    for (const auto &[name, moduleVersion] :
         PHPReleaseCompatibility::moduleVersions(QString(), PHPReleaseCompatibility::Build::debian)) {
        if (PHPReleaseCompatibility::isOptionalDebianModule(name)) {
            const QString package = debianPackageOf(name + QStringLiteral(".so"));
            optional.emplace(name, package);
            if (!packages.contains(package)) {
                packages.append(package);
            }
        }
    }
    const std::optional<std::map<QString, QString>> installed = DebianPackages::installedVersions(packages);
    std::map<QString, QString> reasons; // module to why it is left out
    for (const auto &[name, package] : optional) {
        const bool recorded = !installed || installed->contains(package);
        const QString path = extensionFolder + QLatin1Char('/') + name + QStringLiteral(".so");
        if ((recorded && QFile::exists(path)) || QFile::exists(unpackedModules() + path)) {
            continue;
        }
        reasons.emplace(
            name, QStringLiteral("%1; %2.").arg(recorded ? path + QStringLiteral(" is missing")
                                                         : package + QStringLiteral(" is not installed"),
                                                test::HostWords::installAdvice({package})));
    }
    for (const auto &[name, needed] : neededModules) {
        if (!reasons.contains(name) && reasons.contains(needed)) {
            reasons.emplace(name, QStringLiteral("it needs PHP's %1 module; %2.")
                                      .arg(needed, test::HostWords::installAdvice({optional.at(needed)})));
        }
    }
    std::map<QString, QStringList> byReason;
    std::set<QString> leftOut;
    for (const auto &[name, reason] : reasons) {
        byReason[reason].append(name);
        leftOut.insert(name);
    }
    std::set<QString> treePackages;
    InstalledTree result{.tree = makeTree(leftOut, &treePackages)};
    // A module unpacked by fetch-php-modules.sh has no installed version: only dpkg's are known.
    if (const std::optional<std::map<QString, QString>> versions =
            DebianPackages::installedVersions(QStringList(treePackages.begin(), treePackages.end()))) {
        result.debianVersions = *versions;
    }
    for (auto &[reason, modules] : byReason) {
        result.leftOut.push_back({.modules = std::move(modules), .reason = reason});
    }
    std::sort(result.leftOut.begin(), result.leftOut.end(),
              [](const LeftOut &left, const LeftOut &right) { return left.modules < right.modules; });
    return result;
}

} // namespace kiv::devtools::DebianPHPTree
