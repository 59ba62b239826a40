#include "core/phpbuild/ManagedPHPRelease.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>

#include <algorithm>
#include <vector>

#include <nlohmann/json.hpp>

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include "core/foundation/KIVError.h"
#include "core/foundation/KIVPaths.h"
#include "core/foundation/ProcessResult.h"
#include "core/foundation/ProcessRunner.h"
#include "core/foundation/StagingFolder.h"
#include "core/foundation/SystemError.h"
#include "core/packages/archives/ProgramCheck.h"
#include "core/packages/php/ManagedPHPKit.h"
#include "core/packages/php/PHPReleaseCompatibility.h"
#include "core/phpbuild/BuildProviderBanner.h"
#include "core/phpbuild/ExtensionParity.h"
#include "core/phpbuild/LibrarySymbolCheck.h"
#include "core/phpbuild/PreparedLibraryReuse.h"
#include "core/phpbuild/ReleaseValidation.h"
#include "core/phpbuild/ReleaseVersionRule.h"
#include "core/software/PHPRuntimeVersion.h"
#include "platform/host/HostPlatform.h"

namespace kiv::ManagedPHPRelease {

namespace {

const QString profileMismatch =
    QStringLiteral("PHP's declared extension profile does not match the reviewed release contract.");

bool hasWhiteSpace(const QString &path)
{
    return std::any_of(path.begin(), path.end(), [](QChar c) { return c.isSpace(); });
}

bool existsAt(const QString &path)
{
    struct stat status = {};
    return ::lstat(QFile::encodeName(path).constData(), &status) == 0;
}

void copyFile(const QString &from, const QString &to)
{
    if (!QFile::copy(from, to)) {
        throwSystemError(existsAt(to) ? EEXIST : (QFileInfo::exists(from) ? EIO : ENOENT), from);
    }
}

void copyTree(const QString &from, const QString &to)
{
    if (!QFileInfo(from).isDir()) {
        throwSystemError(ENOENT, from);
    }
    KIVPaths::ensureDirectory(to);
    for (const QFileInfo &entry :
         QDir(from).entryInfoList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot)) {
        const QString target = to + QLatin1Char('/') + entry.fileName();
        if (entry.isDir() && !entry.isSymLink()) {
            copyTree(entry.filePath(), target);
        } else if (entry.isSymLink()) {
            // Kept as a link so the staged walk refuses it.
            if (!QFile::link(entry.symLinkTarget(), target)) {
                throwSystemError(EEXIST, target);
            }
        } else {
            copyFile(entry.filePath(), target);
        }
    }
}

void setMode(const QString &path, mode_t mode)
{
    if (::chmod(QFile::encodeName(path).constData(), mode) != 0) {
        throwSystemError(errno, path);
    }
}

std::map<QString, QString> moduleTable(const QString &directory, const PHPReleaseRecipe &recipe,
                                       const QString &version)
{
    std::map<QString, QString> modules;
    for (const auto &[name, expected] : recipe.moduleVersions(version)) {
        modules[name] = directory + QStringLiteral("/modules/") + name + QStringLiteral(".so");
    }
    return modules;
}

/// No program or module may import a C library interface newer than the supported systems
/// have: php, php-fpm, then the modules in path order.
QCoro::Task<> requireSupportedSymbols(QStringList files, CancellationToken cancel)
{
    for (const QString &file : files) {
        // The dynamic symbol table is what the loader resolves, and the only one a stripped
        // file still has.
        ProcessRunner::Request request{
            .executable = QStringLiteral("/usr/bin/nm"),
            .arguments = {QStringLiteral("-D"), QStringLiteral("-u"), file},
            .environment = {{QStringLiteral("PATH"), QStringLiteral("/usr/bin:/bin:/usr/sbin:/sbin")}},
            .timeout = 30,
            .outputLimit = 2'000'000,
        };
        const ProcessResult result = co_await ProcessRunner::run(std::move(request), cancel);
        result.requireSuccess();
        LibrarySymbolCheck::validate(result.stdout, QFileInfo(file).fileName(),
                                     QString::fromLatin1(LibrarySymbolCheck::oldestSupportedCLibrary));
    }
}

/// The release's module folder holds exactly the modules its recipe names.
void requireExactModules(const QString &directory, const std::map<QString, QString> &modules)
{
    QStringList expected;
    for (const auto &[name, file] : modules) {
        expected << name + QStringLiteral(".so");
    }
    QStringList present =
        QDir(directory + QStringLiteral("/modules"))
            .entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot);
    present.sort();
    expected.sort();
    if (present != expected) {
        throw KIVError(QStringLiteral(
            "The prepared PHP runtime does not contain exactly its supported extension modules."));
    }
}

} // namespace

const EnvironmentMap &environment()
{
    static const EnvironmentMap table{
        {QStringLiteral("PATH"), QStringLiteral("/usr/bin:/bin:/usr/sbin:/sbin")},
        {QStringLiteral("PHPRC"), QString()},
        {QStringLiteral("PHP_INI_SCAN_DIR"), QString()},
        {QStringLiteral("XDEBUG_MODE"), QStringLiteral("off")},
        {QStringLiteral("LD_LIBRARY_PATH"), QString()},
        {QStringLiteral("LD_PRELOAD"), QString()},
        {QStringLiteral("LD_AUDIT"), QString()},
    };
    return table;
}

void stage(const PHPBundleBuild::Bundle &bundle, const QString &output)
{
    const QString parent = KIVPaths::ensureDirectory(QFileInfo(output).absolutePath());
    StagingFolder stagingFolder(parent, QStringLiteral(".stage-"));
    const QString staging = stagingFolder.path();

    for (const auto &[from, relative] : {std::pair{bundle.php, QStringLiteral("bin/php")},
                                         std::pair{bundle.fpm, QStringLiteral("bin/php-fpm")}}) {
        const QString target = staging + QLatin1Char('/') + relative;
        KIVPaths::ensureDirectory(QFileInfo(target).path());
        copyFile(from, target);
        setMode(target, 0755);
    }
    const QString modules = KIVPaths::ensureDirectory(staging + QStringLiteral("/modules"));
    for (const auto &[name, file] : bundle.modules) { // a map: already in name order
        copyFile(file, modules + QLatin1Char('/') + name + QStringLiteral(".so"));
    }
    copyTree(bundle.spxAssets, staging + QStringLiteral("/web-ui"));
    copyTree(bundle.licenses, staging + QStringLiteral("/licenses"));
    ManagedPHPKit::fileDigests(staging);
    // Whatever appeared at the output meanwhile, even an empty folder, stays as it is.
    if (::renameat2(AT_FDCWD, QFile::encodeName(staging).constData(), AT_FDCWD,
                    QFile::encodeName(output).constData(), RENAME_NOREPLACE) != 0) {
        if (errno == EEXIST) {
            throw KIVError(QStringLiteral("The release output already exists."));
        }
        throwSystemError(errno, output);
    }
    stagingFolder.release();
}

void validateProfile(const QString &directory, const QString &version)
{
    const QString path = directory + QStringLiteral("/licenses/kiv-php-profile.json");
    if (!existsAt(path) && !ReleaseVersionRule::isPHP86Preview(version)) {
        return;
    }
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        throwSystemError(existsAt(path) ? EACCES : ENOENT, path);
    }
    const QByteArray bytes = file.readAll();
    if (bytes.size() >= 16'000) {
        throw KIVError(profileMismatch);
    }
    const PHPReleaseCompatibility::Profile declared =
        nlohmann::json::parse(bytes.toStdString()).get<PHPReleaseCompatibility::Profile>();
    if (!(declared == PHPReleaseCompatibility::profile(version))) {
        throw KIVError(profileMismatch);
    }
}

QCoro::Task<> verify(QString directory, QString version, QString baseline, bool allowCompatibleBaseline,
                     PHPReleaseRecipe recipe, CancellationToken cancel)
{
    ReleaseVersionRule::checkVersion(version);
    ManagedPHPKit::fileDigests(directory);
    validateProfile(directory, version);
    const QString php = directory + QStringLiteral("/bin/php");
    const QString fpm = directory + QStringLiteral("/bin/php-fpm");
    const QString architecture = ProgramCheck::executableArchitecture(HostPlatform::current().architecture);
    ProgramCheck::validateFile(php, architecture, false);
    ProgramCheck::validateFile(fpm, architecture, false);
    const std::map<QString, QString> modules = moduleTable(directory, recipe, version);
    requireExactModules(directory, modules);

    QStringList moduleFiles;
    for (const auto &[name, file] : modules) {
        moduleFiles << file;
    }
    moduleFiles.sort();
    const QStringList linkedFiles = QStringList{php, fpm} + moduleFiles;
    co_await requireSupportedSymbols(linkedFiles, cancel);

    const RuntimeInstallation baselineRecord =
        RuntimeInstallation::make(RuntimeFamily::php, version, baseline, QStringLiteral("KIV"));
    const TrustedExtraction::BaselinePolicy policy = allowCompatibleBaseline
                                                         ? TrustedExtraction::BaselinePolicy::sameLine
                                                         : TrustedExtraction::BaselinePolicy::exact;
    co_await ReleaseValidation::validateRuntime(baselineRecord, php, fpm, modules, recipe, environment(),
                                                policy, cancel);
    co_await BuildProviderBanner::validateBuildProvider(php, fpm, version, environment(), cancel);
    if (recipe.parityCheck) {
        co_await ExtensionParity::validateParity(php, version, recipe, environment(), cancel);
    }
    co_await ReleaseValidation::requireExtensionFunctions(php, modules, environment(), cancel);

    // One private folder for the profiles and the PHP-FPM start, removed on every way out.
    const StagingFolder probe(QDir::tempPath(), QStringLiteral("KIVPHPReleaseProbe-"));
    const QString profiles = KIVPaths::ensureDirectory(probe.path() + QStringLiteral("/profiles"));
    co_await ReleaseValidation::requireProfileCapture(php, modules, profiles, environment(), cancel);
    co_await ReleaseValidation::requireFPMStarts(fpm, modules, probe.path(), environment(), cancel);
}

QCoro::Task<> importCache(QString cache, QString version, QString output, QString baseline,
                          PHPReleaseRecipe recipe, CancellationToken cancel)
{
    ReleaseVersionRule::checkVersion(version);
    if (existsAt(output)) {
        throw KIVError(QStringLiteral("The release output already exists."));
    }
    PHPBundleBuild::Bundle bundle{.php = cache + QStringLiteral("/bin/php"),
                                  .fpm = cache + QStringLiteral("/bin/php-fpm"),
                                  .modules = moduleTable(cache, recipe, version),
                                  .spxAssets = cache + QStringLiteral("/web-ui"),
                                  .licenses = cache + QStringLiteral("/licenses")};
    stage(bundle, output);
    co_await verify(output, version, baseline, false, recipe, cancel);
}

QCoro::Task<> build(QString version, Workspace workspace, QString output, QString baseline,
                    std::optional<QString> preparedLibraries, PHPBundleBuild::Options options,
                    BuildProgress progress, CancellationToken cancel)
{
    ReleaseVersionRule::checkVersion(version);
    if (hasWhiteSpace(workspace.folder) || existsAt(output)) {
        throw KIVError(QStringLiteral("Use a space-free build directory and a new output directory."));
    }
    const QString state = KIVPaths::ensureDirectory(workspace.state());
    options.downloads.root = state;
    // This machine has no prebuilt static PHP to install as the baseline, so one is always named.
    const RuntimeInstallation baselineRecord =
        RuntimeInstallation::make(RuntimeFamily::php, version, baseline, QStringLiteral("KIV"));
    const QString buildFolder = KIVPaths::ensureDirectory(workspace.build());
    const TrustedExtraction::BaselinePolicy policy = TrustedExtraction::BaselinePolicy::sameLine;
    std::optional<ManagedPHPDependencyBuilder::Prepared> prepared;
    if (preparedLibraries) {
        progress(QStringLiteral("Verifying and reusing private dependency libraries\u2026"));
        prepared = co_await PreparedLibraryReuse::reuseLibraries(
            *preparedLibraries, buildFolder + QStringLiteral("/libraries"),
            options.recipe.requiredPreparedFiles, options.compilerLauncher, cancel);
    }
    const PHPReleaseRecipe recipe = options.recipe;
    const PHPBundleBuild::Bundle bundle = co_await PHPBundleBuild::build(
        baselineRecord, buildFolder, prepared, policy, options, progress, cancel);
    stage(bundle, output);
    co_await verify(output, version, baseline, true, recipe, cancel);
    progress(QStringLiteral("Validated release payload: ") + output);
}

} // namespace kiv::ManagedPHPRelease
