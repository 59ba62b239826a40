#include "core/phpbuild/PHPBuildTools.h"

#include <utility>

#include <QUrl>

#include "core/foundation/KIVPaths.h"
#include "core/phpbuild/BuildStepRunner.h"
#include "core/phpbuild/ManagedPHPDependencyBuilder.h"
#include "core/phpbuild/PHPBuildArchive.h"
#include "core/phpbuild/StaticLibraryRecipes.h"

namespace kiv::PHPBuildTools {

namespace {

const QString systemPath = QStringLiteral("/usr/bin:/bin:/usr/sbin:/sbin");
constexpr std::int64_t archiveLimit = 8'000'000;
constexpr std::int64_t unpackLimit = 512'000'000;

} // namespace

std::vector<Tool> tools()
{
    return {
        {
            .name = QStringLiteral("m4"),
            .version = QStringLiteral("1.4.19"),
            .sha256 = QStringLiteral("63aede5c6d33b6d9b13511cd0be2cac046f2e70fd0a07aa9573a04a82783af96"),
            .url = StaticLibraryRecipes::debianPool(QStringLiteral("m/m4/m4_1.4.19.orig.tar.xz")),
            .topDirectory = QStringLiteral("m4-1.4.19"),
        },
        {
            .name = QStringLiteral("autoconf"),
            .version = QStringLiteral("2.71"),
            .sha256 = QStringLiteral("431075ad0bf529ef13cb41e9042c542381103e80015686222b8a9d4abef42a1c"),
            .url = StaticLibraryRecipes::debianPool(QStringLiteral("a/autoconf/autoconf_2.71.orig.tar.gz")),
            .topDirectory = QStringLiteral("autoconf-2.71"),
            // Its makefile lets the test wrapper's rule run autom4te, which reads the frozen m4sugar
            // and m4sh files, while other jobs still write them ("expecting character `V' in frozen
            // file"): it names their sources as prerequisites, not the frozen files. One job at a
            // time it builds in about a second.
            .parallelMake = false,
        },
    };
}

EnvironmentMap stepEnvironment(const EnvironmentMap &environment, const QString &prefix)
{
    EnvironmentMap result = environment;
    result[QStringLiteral("PATH")] = prefix + QStringLiteral("/bin:") + systemPath;
    return result;
}

std::vector<Step> steps(const Tool &tool, const QString &tree, const QString &prefix)
{
    return {
        {tree + QStringLiteral("/configure"),
         {QStringLiteral("--prefix=") + prefix},
         tool.name + QStringLiteral("-configure"),
         180},
        {QStringLiteral("/usr/bin/make"),
         {QStringLiteral("-j"),
          tool.parallelMake ? ManagedPHPDependencyBuilder::jobs() : QStringLiteral("1")},
         tool.name + QStringLiteral("-make"),
         300},
        {QStringLiteral("/usr/bin/make"),
         {QStringLiteral("install")},
         tool.name + QStringLiteral("-install"),
         120},
    };
}

QCoro::Task<QString> buildTools(QString directory, EnvironmentMap environment, PHPBuildDownloads downloads,
                                CancellationToken cancel, std::vector<Tool> table)
{
    const QString prefix = directory + QStringLiteral("/tools");
    const EnvironmentMap environmentOfSteps = stepEnvironment(environment, prefix);
    for (const Tool &tool : table) {
        const QUrl url(tool.url);
        const QString archive =
            co_await PHPBuildDownload::download(url, tool.sha256, archiveLimit, downloads, cancel);
        const QString unpacked = directory + QStringLiteral("/tool-sources/") + tool.name;
        co_await PHPBuildArchive::unpack(archive, unpacked, unpackLimit, cancel);
        const QString tree = unpacked + QLatin1Char('/') + tool.topDirectory;
        // Out of tree, so the unpacked source stays as the archive had it.
        const QString build =
            KIVPaths::ensureDirectory(directory + QStringLiteral("/tool-build/") + tool.name);
        for (const Step &step : steps(tool, tree, prefix)) {
            co_await BuildStepRunner::command(step.program, step.arguments, build, environmentOfSteps,
                                              directory, step.name, step.timeout, cancel);
        }
    }
    co_return prefix;
}

} // namespace kiv::PHPBuildTools
