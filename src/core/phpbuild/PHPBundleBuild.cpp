#include "core/phpbuild/PHPBundleBuild.h"

#include <set>
#include <utility>

#include <nlohmann/json.hpp>

#include <QDir>
#include <QFileInfo>
#include <QThread>

#include "core/foundation/JsonQt.h"
#include "core/foundation/KIVError.h"
#include "core/foundation/KIVPaths.h"
#include "core/foundation/ProcessResult.h"
#include "core/foundation/ProcessRunner.h"
#include "core/foundation/SystemError.h"
#include "core/packages/php/PHPReleaseCompatibility.h"
#include "core/php/PHPConfiguration.h"
#include "core/phpbuild/BuildProviderBanner.h"
#include "core/phpbuild/BuildStepRunner.h"
#include "core/phpbuild/ExtensionParity.h"
#include "core/phpbuild/ExtensionSources.h"
#include "core/phpbuild/PHPBuildArchive.h"
#include "core/phpbuild/PHPBuildTools.h"
#include "core/phpbuild/PHPSourcePatches.h"
#include "core/phpbuild/PHPSourceResolution.h"
#include "core/phpbuild/ReleaseValidation.h"
#include "core/phpbuild/ReleaseVersionRule.h"
#include "core/software/PHPRuntimeVersion.h"

namespace kiv::PHPBundleBuild {

namespace {

constexpr std::int64_t unpackLimit = 512'000'000;

QByteArray encoded(const nlohmann::json &json)
{
    // Sorted keys, forward slashes kept as they are.
    return QByteArray::fromStdString(json.dump(2));
}

void copyTree(const QString &from, const QString &to)
{
    if (!QFileInfo(from).isDir()) {
        throwSystemError(ENOENT, from);
    }
    // A new folder only: notices left by an earlier build would pass for this build's.
    if (QFileInfo::exists(to) || QFileInfo(to).isSymLink()) {
        throwSystemError(EEXIST, to);
    }
    KIVPaths::ensureDirectory(to);
    for (const QFileInfo &entry :
         QDir(from).entryInfoList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot)) {
        const QString target = to + QLatin1Char('/') + entry.fileName();
        if (entry.isDir() && !entry.isSymLink()) {
            copyTree(entry.filePath(), target);
        } else if (!QFile::copy(entry.filePath(), target)) {
            throwSystemError(QFileInfo::exists(target) ? EEXIST : EIO, target);
        }
    }
}

/// The compiler program and the arguments before the compiler's own, with the cache in front.
std::pair<QString, QStringList> compilerCommand(const QString &launcher)
{
    if (launcher.isEmpty()) {
        return {QStringLiteral("/usr/bin/gcc"), {}};
    }
    return {launcher, {QStringLiteral("/usr/bin/gcc")}};
}

QCoro::Task<> probeOpcache(RuntimeInstallation baseline, EnvironmentMap environment, CancellationToken cancel)
{
    ProcessRunner::Request request{
        .executable = baseline.executablePath,
        .arguments = {QStringLiteral("-n"), QStringLiteral("-r"),
                      QStringLiteral("echo extension_loaded('Zend OPcache') ? '1' : '0';")},
        .environment = std::move(environment),
        .timeout = 15,
        .outputLimit = 2'000'000,
    };
    const ProcessResult result = co_await ProcessRunner::run(std::move(request), cancel);
    result.requireSuccess();
    if ((result.stdout != QLatin1String("0") && result.stdout != QLatin1String("1")) ||
        !result.stderr.isEmpty()) {
        throw KIVError(QStringLiteral("The installed PHP extension inventory could not be read."));
    }
}

} // namespace

QString jobs()
{
    return ManagedPHPDependencyBuilder::jobs();
}

QString previewProfileNotice(const QString &version)
{
    const std::set<QString> unavailable = PHPReleaseCompatibility::unavailableBuiltInModules(version);
    if (unavailable.empty()) {
        return {};
    }
    const QStringList names(unavailable.begin(), unavailable.end());
    return QStringLiteral("Using the PHP 8.6 preview profile. Unavailable extensions: ") +
           names.join(QStringLiteral(", ")) + QLatin1Char('.');
}

EnvironmentMap buildEnvironment(const EnvironmentMap &kit, const EnvironmentMap &prepared,
                                const QString &prefix, const QString &pkgConfig, const QString &version)
{
    EnvironmentMap environment = kit;
    const QString path = environment[QStringLiteral("PATH")];
    for (const auto &[key, value] : prepared) {
        environment[key] = value;
    }
    environment[QStringLiteral("PATH")] = path;
    environment[QStringLiteral("PKG_CONFIG")] = pkgConfig;
    // Loadable modules resolve PHP's own symbols from the program that loads them.
    environment[QStringLiteral("LDFLAGS")] =
        QStringLiteral("-L") + prefix + QStringLiteral("/lib -Wl,--export-dynamic");
    environment[QStringLiteral("PHP_BUILD_PROVIDER")] = QStringLiteral("KIV");
    const std::optional<PHPRuntimeVersion> parsed = PHPRuntimeVersion::parse(version);
    if (!parsed) {
        throw KIVError(QStringLiteral("Invalid PHP source version."));
    }
    environment[QStringLiteral("PHP_VERSION_ID")] =
        QString::number(parsed->major * 10000 + parsed->minor * 100 + parsed->patch);
    environment[QStringLiteral("PHP_VERSION")] = version;
    if (ReleaseVersionRule::compareNumerically(version, QStringLiteral("8.4")) < 0) {
        const auto libraries = prepared.find(QStringLiteral("PGSQL_LIBS"));
        // Empty rather than absent, so an inherited value cannot reach configure either.
        environment[QStringLiteral("LIBS")] = libraries != prepared.end() ? libraries->second : QString();
        // explicit_bzero is not answered as missing: glibc has had it since 2.25, older than every
        // supported system's C library.
    }
    return environment;
}

QCoro::Task<QString> buildDebugger(PHPReleaseRecipe::Debugger xdebug, QString source, QString directory,
                                   QString output, EnvironmentMap environment, QString licenses,
                                   Options options, CancellationToken cancel)
{
    const QUrl url(xdebug.url);
    const QString archive =
        co_await PHPBuildDownload::download(url, xdebug.sha256, 8'000'000, options.downloads, cancel);
    const QString unpacked = directory + QStringLiteral("/sources/xdebug");
    co_await PHPBuildArchive::unpack(archive, unpacked, unpackLimit, cancel);
    const QString tree = unpacked + QLatin1Char('/') + xdebug.topDirectory;
    QStringList lines;
    for (const QString &macro : xdebug.defines) {
        lines << QStringLiteral("#define ") + macro + QStringLiteral(" 1");
    }
    PHPConfiguration::writePrivate(lines.join(QLatin1Char('\n')).toUtf8(),
                                   tree + QStringLiteral("/config.h"));

    auto [compiler, arguments] = compilerCommand(options.compilerLauncher);
    arguments << QStringLiteral("-shared") << QStringLiteral("-O2") << QStringLiteral("-fPIC")
              << QStringLiteral("-DHAVE_CONFIG_H")
              << QStringLiteral("-DZEND_ENABLE_STATIC_TSRMLS_CACHE=1")
              // PHP's headers call the C library's GNU extensions (memrchr), declared only with this.
              << QStringLiteral("-D_GNU_SOURCE");
    for (const QString &entry :
         {QString(), QStringLiteral("main"), QStringLiteral("Zend"), QStringLiteral("TSRM"),
          QStringLiteral("ext"), QStringLiteral("ext/date/lib")}) {
        arguments << QStringLiteral("-I") + (entry.isEmpty() ? source : source + QLatin1Char('/') + entry);
    }
    arguments << QStringLiteral("-I") + tree << QStringLiteral("-I") + tree + QStringLiteral("/src");
    arguments << xdebug.sources;
    const QString module = output + QStringLiteral("/xdebug.so");
    arguments << QStringLiteral("-lz") << QStringLiteral("-lresolv") << QStringLiteral("-o") << module;
    co_await BuildStepRunner::command(compiler, arguments, tree, environment, directory,
                                      QStringLiteral("xdebug"), 300, cancel);
    ExtensionSources::copyNotices(tree, licenses + QStringLiteral("/Xdebug"));
    co_return module;
}

namespace {

/// The licences folder's PHP notices and the records of the source and its profile.
void writeSourceRecords(const PHPSourceKit &kit, const QString &licenses, const QString &version)
{
    ExtensionSources::copyNotices(kit.directory, licenses + QStringLiteral("/PHP"));
    nlohmann::json identity = kit.sourceIdentity;
    PHPConfiguration::writePrivate(encoded(identity), licenses + QStringLiteral("/kiv-php-source.json"));
    nlohmann::json profile = PHPReleaseCompatibility::profile(version);
    PHPConfiguration::writePrivate(encoded(profile), licenses + QStringLiteral("/kiv-php-profile.json"));
}

/// Downloads each extension source of the recipe and places it in the PHP tree's `ext` folder,
/// its notices beside PHP's.
QCoro::Task<> addPECLSources(std::vector<PHPReleaseRecipe::PECLSource> sources, QString directory,
                             QString tree, QString licenses, PHPBuildDownloads downloads,
                             BuildProgress progress, CancellationToken cancel)
{
    for (const PHPReleaseRecipe::PECLSource &row : sources) {
        progress(QStringLiteral("Preparing ") + row.name + QLatin1Char(' ') + row.version +
                 QStringLiteral("\u2026"));
        const QUrl url(row.url);
        const QString archive =
            co_await PHPBuildDownload::download(url, row.sha256, 8'000'000, downloads, cancel);
        const QString unpacked = directory + QStringLiteral("/sources/") + row.name;
        co_await PHPBuildArchive::unpack(archive, unpacked, unpackLimit, cancel);
        const QString extension = unpacked + QLatin1Char('/') + row.topDirectory;
        ExtensionSources::copyNotices(extension, licenses + QLatin1Char('/') + row.name);
        ExtensionSources::installExtensionSources(extension, tree + QStringLiteral("/ext/") + row.name);
    }
}

/// configure and make in the tree, against the prepared libraries' prefix.
QCoro::Task<> compilePHP(PHPReleaseRecipe recipe, QString version, QString tree, QString directory,
                         QString prefix, EnvironmentMap environment, BuildProgress progress,
                         CancellationToken cancel)
{
    progress(QStringLiteral("Configuring PHP ") + version + QStringLiteral(" and optional extensions\u2026"));
    QStringList configure = recipe.configureArguments(version, prefix, directory + QStringLiteral("/output"));
    // configure records a run path for every library folder outside the system's, and the
    // prepared prefix lives in this build's work folder: the release would look for libraries in
    // a folder that exists only on the build machine (and the program check refuses it). Every
    // library of the prefix is static, so nothing is lost.
    configure << QStringLiteral("--disable-rpath");
    co_await BuildStepRunner::command(tree + QStringLiteral("/configure"), configure, tree, environment,
                                      directory, QStringLiteral("php-configure"), 360, cancel);
    progress(QStringLiteral("Building PHP ") + version + QStringLiteral(" with extension support\u2026"));
    const QStringList make{QStringLiteral("-j"), jobs()};
    co_await BuildStepRunner::command(QStringLiteral("/usr/bin/make"), make, tree, environment, directory,
                                      QStringLiteral("php-make"), 1800, cancel);
}

/// Runs the built PHP, PHP-FPM and every module through the release checks.
QCoro::Task<> validateBundle(RuntimeInstallation baseline, Bundle bundle, PHPReleaseRecipe recipe,
                             EnvironmentMap environment, TrustedExtraction::BaselinePolicy policy,
                             BuildProgress progress, CancellationToken cancel)
{
    progress(QStringLiteral("Checking PHP, FPM, and all supported extensions\u2026"));
    co_await ReleaseValidation::validateRuntime(baseline, bundle.php, bundle.fpm, bundle.modules, recipe,
                                                environment, policy, cancel);
    co_await BuildProviderBanner::validateBuildProvider(bundle.php, bundle.fpm, baseline.version, environment,
                                                        cancel);
    if (recipe.parityCheck) {
        co_await ExtensionParity::validateParity(bundle.php, baseline.version, recipe, environment, cancel);
    }
}

} // namespace

QCoro::Task<Bundle> build(RuntimeInstallation baseline, QString directory,
                          std::optional<ManagedPHPDependencyBuilder::Prepared> preparedLibraries,
                          TrustedExtraction::BaselinePolicy policy, Options options, BuildProgress progress,
                          CancellationToken cancel)
{
    if (baseline.source != QLatin1String("KIV")) {
        throw KIVError(QStringLiteral("Only KIV's managed PHP can be prepared with this installer."));
    }
    const QString version = baseline.version;
    const PHPReleaseRecipe &recipe = options.recipe;
    const PHPSourceKit kit = co_await PHPSourceResolution::source(
        baseline, directory + QStringLiteral("/source"), options.downloads, policy, options.compilerLauncher,
        progress, cancel);
    const QString tree = kit.directory;
    PHPSourcePatches::patchLegacyBuildProvider(version, tree);
    co_await probeOpcache(baseline, kit.environment, cancel);

    const QString licenses = KIVPaths::ensureDirectory(directory + QStringLiteral("/licenses"));
    writeSourceRecords(kit, licenses, version);
    const QString notice = previewProfileNotice(version);
    if (!notice.isEmpty()) {
        progress(notice);
    }
    const std::vector<PHPReleaseRecipe::PECLSource> merged = recipe.peclSourcesFor(version);
    co_await addPECLSources(merged, directory, tree, licenses, options.downloads, progress, cancel);

    progress(QStringLiteral("Preparing PHP's build tools\u2026"));
    const QString tools =
        co_await PHPBuildTools::buildTools(directory, kit.environment, options.downloads, cancel);
    if (recipe.parityPatches) {
        PHPSourcePatches::patchParityExtensions(tree, version, merged);
    }
    // The prefix's IMAP toolkit is the maintained line, whose login callback differs from the one
    // PHP's imap extension was written for.
    if (recipe.parityLibraries && QFileInfo::exists(tree + QStringLiteral("/ext/imap/php_imap.c"))) {
        PHPSourcePatches::patchIMAPToolkitLogin(tree);
    }
    // OPcache is not compiled into PHP: the patch that allows it lives only in another project's
    // repository, which no build machine can reach. configure still enables it, so it is built
    // as a loadable module, which the release does not ship.

    const EnvironmentMap toolEnvironment = PHPBuildTools::stepEnvironment(kit.environment, tools);
    const QStringList buildconf{QStringLiteral("--force")};
    co_await BuildStepRunner::command(tree + QStringLiteral("/buildconf"), buildconf, tree, toolEnvironment,
                                      directory, QStringLiteral("php-buildconf"), 180, cancel);

    ManagedPHPDependencyBuilder::Prepared prepared;
    if (preparedLibraries) {
        prepared = *preparedLibraries;
    } else {
        prepared = co_await ManagedPHPDependencyBuilder::prepare(
            directory + QStringLiteral("/libraries"), recipe.libraries, recipe.parityLibraries,
            options.downloads, options.compilerLauncher, progress, cancel);
    }
    copyTree(prepared.prefix + QStringLiteral("/source-licenses"), licenses + QStringLiteral("/libraries"));
    const EnvironmentMap environment =
        buildEnvironment(toolEnvironment, prepared.environment, prepared.prefix, prepared.pkgConfig, version);
    co_await compilePHP(recipe, version, tree, directory, prepared.prefix, environment, progress, cancel);

    Bundle bundle{.php = tree + QStringLiteral("/sapi/cli/php"),
                  .fpm = tree + QStringLiteral("/sapi/fpm/php-fpm"),
                  .licenses = licenses};
    const QString modules = KIVPaths::ensureDirectory(directory + QStringLiteral("/modules"));
    progress(QStringLiteral("Building Xdebug\u2026"));
    const QString xdebug = co_await buildDebugger(recipe.xdebug, tree, directory, modules, kit.environment,
                                                  licenses, options, cancel);
    for (const QString &module : recipe.sharedModules) {
        bundle.modules[module] = tree + QStringLiteral("/modules/") + module + QStringLiteral(".so");
    }
    bundle.modules[QStringLiteral("xdebug")] = xdebug;
    bundle.spxAssets = KIVPaths::ensureDirectory(directory + QStringLiteral("/web-ui"));
    co_await validateBundle(baseline, bundle, recipe, kit.environment, policy, progress, cancel);
    cancel.throwIfCancelled();
    co_return bundle;
}

} // namespace kiv::PHPBundleBuild
