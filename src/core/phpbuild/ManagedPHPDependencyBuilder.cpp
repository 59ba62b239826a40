#include "core/phpbuild/ManagedPHPDependencyBuilder.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <utility>

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QThread>

#include "core/foundation/FolderRemoval.h"
#include "core/foundation/KIVError.h"
#include "core/foundation/KIVPaths.h"
#include "core/foundation/ProcessResult.h"
#include "core/foundation/ProcessRunner.h"
#include "core/foundation/SystemError.h"
#include "core/php/ManagedPHPExtensionInstaller.h"
#include "core/phpbuild/BuildStepRunner.h"
#include "core/phpbuild/CompilerEnvironment.h"
#include "core/phpbuild/ManagedPHPParityDependencies.h"
#include "core/phpbuild/PHPBuildArchive.h"

namespace kiv::ManagedPHPDependencyBuilder {

namespace {

constexpr std::int64_t unpackLimit = 512'000'000;
const QString systemPkgConfig = QStringLiteral("/usr/bin/pkg-config");

bool hasWhiteSpace(const QString &path)
{
    return std::any_of(path.begin(), path.end(), [](QChar c) { return c.isSpace(); });
}

void copyFile(const QString &from, const QString &to)
{
    if (QFileInfo::exists(to) || QFileInfo(to).isSymLink()) {
        throwSystemError(EEXIST, to);
    }
    if (!QFile::copy(from, to)) {
        throwSystemError(QFileInfo::exists(from) ? EIO : ENOENT, from);
    }
}

void setMode(const QString &path, mode_t mode)
{
    if (::chmod(QFile::encodeName(path).constData(), mode) != 0) {
        throwSystemError(errno, path);
    }
}

/// The stand-in for a prebuilt pkg-config archive: the system's own program, copied into the
/// prefix so that the wrapper's target lies inside it.
void installPkgConfig(const QString &prefix)
{
    const QString bin = KIVPaths::ensureDirectory(prefix + QStringLiteral("/bin"));
    KIVPaths::ensureDirectory(prefix + QStringLiteral("/lib/pkgconfig"));
    KIVPaths::ensureDirectory(prefix + QStringLiteral("/include"));
    const QString program = QFileInfo(systemPkgConfig).canonicalFilePath();
    if (program.isEmpty()) {
        throwSystemError(ENOENT, systemPkgConfig);
    }
    const QString installed = bin + QStringLiteral("/pkg-config");
    const QString real = bin + QStringLiteral("/pkg-config-real");
    if (!QFileInfo::exists(installed)) {
        copyFile(program, installed);
    }
    if (QFileInfo::exists(real)) {
        throwSystemError(EEXIST, real);
    }
    if (::rename(QFile::encodeName(installed).constData(), QFile::encodeName(real).constData()) != 0) {
        throwSystemError(errno, installed);
    }
    setMode(real, 0700);
    QFile wrapper(installed);
    if (!wrapper.open(QIODevice::WriteOnly | QIODevice::NewOnly) ||
        wrapper.write(pkgConfigWrapper(prefix).toUtf8()) < 0) {
        throwSystemError(EIO, installed);
    }
    wrapper.close();
    setMode(installed, 0700);
}

void copyLicenses(const LibraryRecipe &recipe, const QString &source, const QString &prefix)
{
    if (recipe.licenseFiles.isEmpty()) {
        return;
    }
    const QString folder =
        KIVPaths::ensureDirectory(prefix + QStringLiteral("/source-licenses/") + recipe.package.name);
    for (const QString &file : recipe.licenseFiles) {
        copyFile(source + QLatin1Char('/') + file, folder + QLatin1Char('/') + QFileInfo(file).fileName());
    }
}

/// One answer of the prefix's pkg-config wrapper, asked directly: not a build step, so neither
/// numbered nor logged.
QCoro::Task<QString> askPkgConfig(QString pkgConfig, QStringList arguments, EnvironmentMap environment,
                                  CancellationToken cancel)
{
    ProcessRunner::Request request{
        .executable = pkgConfig,
        .arguments = arguments,
        .environment = environment,
        .timeout = 15,
        .outputLimit = 2'000'000,
    };
    const ProcessResult result = co_await ProcessRunner::run(std::move(request), cancel);
    result.requireSuccess();
    co_return result.stdout.trimmed();
}

struct FlagQuery
{
    const char *variable;
    const char *flag;
};

const FlagQuery curlQueries[] = {{"CURL_CFLAGS", "--cflags"}, {"CURL_LIBS", "--libs"}};

} // namespace

void pointAtPrefix(EnvironmentMap &environment, const QString &prefix)
{
    environment[QStringLiteral("PKG_CONFIG")] = prefix + QStringLiteral("/bin/pkg-config");
    environment[QStringLiteral("PKG_CONFIG_LIBDIR")] = prefix + QStringLiteral("/lib/pkgconfig");
    environment[QStringLiteral("CPPFLAGS")] = QStringLiteral("-I") + prefix + QStringLiteral("/include");
    environment[QStringLiteral("LDFLAGS")] = QStringLiteral("-L") + prefix + QStringLiteral("/lib");
}

QCoro::Task<EnvironmentMap> completeEnvironment(EnvironmentMap environment, QString prefix,
                                                CancellationToken cancel)
{
    const auto sdk = environment.find(QStringLiteral("SDKROOT"));
    if (sdk == environment.end()) {
        throw KIVError(QStringLiteral("The PHP library build environment does not name its system root."));
    }
    const QString systemRoot = sdk->second;
    const QString pkgConfig = prefix + QStringLiteral("/bin/pkg-config");
    const QString metadata = prefix + QStringLiteral("/lib/pkgconfig/");
    // Not every prefix holds every library (the CI build prepares only zlib and libsodium): a
    // library is asked for only when the prefix has its pkg-config file, which would otherwise
    // fail the query. Without an answer PHP's configure gets no flags for it at all.
    if (QFileInfo(metadata + QStringLiteral("libcurl.pc")).isFile()) {
        for (const FlagQuery &query : curlQueries) {
            const QStringList arguments{QString::fromLatin1(query.flag), QStringLiteral("libcurl")};
            environment[QString::fromLatin1(query.variable)] =
                co_await askPkgConfig(pkgConfig, arguments, environment, cancel);
        }
    }
    environment[QStringLiteral("LIBXML_CFLAGS")] =
        QStringLiteral("-I") +
        CompilerEnvironment::belowSystemRoot(systemRoot, QStringLiteral("/usr/include/libxml2"));
    environment[QStringLiteral("LIBXML_LIBS")] = QStringLiteral("-lxml2");
    for (const auto &[name, value] : ManagedPHPParityDependencies::systemEnvironment(systemRoot)) {
        environment[name] = value;
    }
    if (QFileInfo(metadata + QStringLiteral("libpq.pc")).isFile()) {
        environment[QStringLiteral("PGSQL_CFLAGS")] =
            QStringLiteral("-I") + prefix + QStringLiteral("/include");
        const QStringList arguments{QStringLiteral("--libs"), QStringLiteral("libpq")};
        environment[QStringLiteral("PGSQL_LIBS")] =
            co_await askPkgConfig(pkgConfig, arguments, environment, cancel);
    }
    cancel.throwIfCancelled();
    co_return environment;
}

QString jobs()
{
    static const QString count = QString::number(std::clamp(QThread::idealThreadCount(), 1, 8));
    return count;
}

QString shellQuoted(const QString &path)
{
    QString quoted = path;
    quoted.replace(QLatin1Char('\''), QStringLiteral("'\\''"));
    return QLatin1Char('\'') + quoted + QLatin1Char('\'');
}

QString pkgConfigWrapper(const QString &prefix)
{
    return QStringLiteral("#!/bin/sh\nexec ") + shellQuoted(prefix + QStringLiteral("/bin/pkg-config-real")) +
           QStringLiteral(" --static \"$@\"\n");
}

void removeDynamicLibraries(const QString &folder)
{
    static const QRegularExpression sharedLibrary(QStringLiteral("\\.so(\\.[0-9]+)*\\z"));
    if (!QFileInfo(folder).isDir()) {
        return;
    }
    QDirIterator entries(folder, QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                         QDirIterator::Subdirectories);
    QStringList doomed;
    while (entries.hasNext()) {
        const QString path = entries.next();
        if (sharedLibrary.match(entries.fileName()).hasMatch()) {
            doomed << path;
        }
    }
    for (const QString &path : doomed) {
        const QFileInfo info(path);
        const bool removed = info.isDir() && !info.isSymLink()
                                 ? removeFolderTree(path)
                                 : ::unlink(QFile::encodeName(path).constData()) == 0;
        if (!removed && (QFileInfo::exists(path) || QFileInfo(path).isSymLink())) {
            throwSystemError(errno != 0 ? errno : EIO, path);
        }
    }
}

QCoro::Task<Prepared> prepare(QString directory, std::vector<LibraryRecipe> recipes, bool parityLibraries,
                              PHPBuildDownloads downloads, QString compilerLauncher, BuildProgress progress,
                              CancellationToken cancel)
{
    if (hasWhiteSpace(directory)) {
        throw KIVError(QStringLiteral("The PHP build directory must not contain spaces."));
    }
    const QString prefix = KIVPaths::ensureDirectory(directory + QStringLiteral("/prefix"));
    EnvironmentMap environment = co_await CompilerEnvironment::make(compilerLauncher, cancel);
    installPkgConfig(prefix);
    ManagedPHPExtensionInstaller::relocateMetadata(prefix);
    pointAtPrefix(environment, prefix);

    std::vector<Package> packages;
    for (const LibraryRecipe &recipe : recipes) {
        packages.push_back(recipe.package);
    }
    if (parityLibraries) {
        const std::vector<Package> &parity = ManagedPHPParityDependencies::sources();
        packages.insert(packages.end(), parity.begin(), parity.end());
    }
    std::map<QString, QString> sources;
    for (const Package &package : packages) {
        progress(QStringLiteral("Downloading PHP build sources: ") + package.name + QStringLiteral("\u2026"));
        const QUrl url(package.url);
        const QString archive =
            co_await PHPBuildDownload::download(url, package.digest, package.maximumBytes, downloads, cancel);
        const QString unpacked = directory + QStringLiteral("/source-") + package.name;
        co_await PHPBuildArchive::unpack(archive, unpacked, unpackLimit, cancel);
        sources[package.name] = unpacked + QLatin1Char('/') + package.topDirectory;
        ManagedPHPParityDependencies::preserveSourceArchive(package, archive, prefix);
    }
    for (const LibraryRecipe &recipe : recipes) {
        copyLicenses(recipe, sources[recipe.package.name], prefix);
    }

    BuildStepRunner::LibraryStepRunner runner(directory, environment);
    for (const LibraryRecipe &recipe : recipes) {
        progress(QStringLiteral("Building PHP library: ") + recipe.displayName + QStringLiteral("\u2026"));
        const StepContext context{.prefix = prefix,
                                  .source = sources[recipe.package.name],
                                  .directory = directory,
                                  .jobs = jobs(),
                                  .compilerLauncher = compilerLauncher};
        const std::vector<Step> steps = recipe.steps(context);
        for (const Step &step : steps) {
            if (step.fileWork) {
                step.fileWork();
                continue;
            }
            KIVPaths::ensureDirectory(step.folder);
            co_await runner.run(step.program, step.arguments, step.folder, step.extra, cancel);
        }
    }
    if (parityLibraries) {
        co_await ManagedPHPParityDependencies::prepare(sources, prefix, directory, runner.environment(),
                                                       progress, cancel);
    }
    removeDynamicLibraries(prefix);
    environment = co_await completeEnvironment(std::move(environment), prefix, cancel);
    co_return Prepared{.prefix = prefix,
                       .environment = std::move(environment),
                       .pkgConfig = prefix + QStringLiteral("/bin/pkg-config")};
}

} // namespace kiv::ManagedPHPDependencyBuilder
