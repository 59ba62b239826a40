// kiv-php-release: builds, verifies and imports PHP release folders from pinned sources.
//
//   kiv-php-release build <version> <workspace> <output> <baseline php> [--prepared <prefix>]
//   kiv-php-release verify <release folder> <version> <baseline php> [--compatible]
//   kiv-php-release import-cache <cache folder> <version> <output> <baseline php>
//   kiv-php-release prepare-libraries <directory>
//   kiv-php-release inventory <prefix>
//
// --full (before the command) takes the full release's recipe instead of the small one.
//
// KIV_COMPILER_LAUNCHER names a compiler cache put in front of every compile (for example
// /usr/bin/ccache); KIV_PHP_BUILD_ROOT the data root of `prepare-libraries` (its download cache).

#include <cstdio>
#include <optional>

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QStringList>

#include <qcoro/qcorotask.h>

#include "core/foundation/CancellationToken.h"
#include "core/foundation/KIVError.h"
#include "core/foundation/ProgramExit.h"
#include "core/foundation/SyncWait.h"
#include "core/php/PHPConfiguration.h"
#include "core/phpbuild/ManagedPHPDependencyBuilder.h"
#include "core/phpbuild/ManagedPHPRelease.h"
#include "core/phpbuild/PreparedLibraryReuse.h"
#include "platform/host/HostPlatform.h"

namespace {

using namespace kiv;

void printLine(const QString &line)
{
    std::fprintf(stderr, "%s\n", line.toUtf8().constData());
}

int usage()
{
    printLine(
        QStringLiteral("usage: kiv-php-release build|verify|import-cache|prepare-libraries|inventory ..."));
    return 64;
}

QString absolute(const QString &path)
{
    return QDir::cleanPath(QDir::current().absoluteFilePath(path));
}

bool fullRecipe = false;

PHPBundleBuild::Options options()
{
    PHPBundleBuild::Options options;
    if (fullRecipe) {
        options.recipe = PHPReleaseRecipe::debianFull();
    }
    options.compilerLauncher = qEnvironmentVariable("KIV_COMPILER_LAUNCHER");
    return options;
}

QCoro::Task<int> run(QStringList arguments)
{
    const CancellationToken cancel;
    const QString command = arguments.value(0);
    if (command == QLatin1String("build") && arguments.size() >= 5) {
        std::optional<QString> prepared;
        if (arguments.size() == 7 && arguments[5] == QLatin1String("--prepared")) {
            prepared = absolute(arguments[6]);
        }
        const ManagedPHPRelease::Workspace workspace{absolute(arguments[2])};
        co_await ManagedPHPRelease::build(arguments[1], workspace, absolute(arguments[3]),
                                          absolute(arguments[4]), prepared, options(), printLine, cancel);
        co_return 0;
    }
    if (command == QLatin1String("verify") && arguments.size() >= 4) {
        const bool compatible = arguments.value(4) == QLatin1String("--compatible");
        co_await ManagedPHPRelease::verify(absolute(arguments[1]), arguments[2], absolute(arguments[3]),
                                           compatible, options().recipe, cancel);
        printLine(QStringLiteral("Verified release: ") + absolute(arguments[1]));
        co_return 0;
    }
    if (command == QLatin1String("import-cache") && arguments.size() == 5) {
        co_await ManagedPHPRelease::importCache(absolute(arguments[1]), arguments[2], absolute(arguments[3]),
                                                absolute(arguments[4]), options().recipe, cancel);
        co_return 0;
    }
    if (command == QLatin1String("prepare-libraries") && arguments.size() == 2) {
        PHPBundleBuild::Options settings = options();
        const QString directory = absolute(arguments[1]);
        settings.downloads.root =
            qEnvironmentVariable("KIV_PHP_BUILD_ROOT", directory + QStringLiteral("/state"));
        const ManagedPHPDependencyBuilder::Prepared prepared = co_await ManagedPHPDependencyBuilder::prepare(
            directory, settings.recipe.libraries, settings.recipe.parityLibraries, settings.downloads,
            settings.compilerLauncher, printLine, cancel);
        printLine(QStringLiteral("Prepared libraries: ") + prepared.prefix);
        co_return 0;
    }
    if (command == QLatin1String("inventory") && arguments.size() == 2) {
        // The supplier of a prepared prefix writes its inventory; the build only reads it.
        const QString prefix = absolute(arguments[1]);
        PHPConfiguration::writePrivate(
            PreparedLibraryReuse::inventoryOf(prefix, HostPlatform::current().architecture),
            prefix + QLatin1Char('/') + PreparedLibraryReuse::inventoryName);
        co_return 0;
    }
    co_return usage();
}

} // namespace

int main(int argc, char *argv[])
{
    kiv::ProgramExit::prepare();
    QCoreApplication application(argc, argv);
    QStringList arguments = QCoreApplication::arguments();
    arguments.removeFirst();
    if (arguments.value(0) == QLatin1String("--full")) {
        fullRecipe = true;
        arguments.removeFirst();
    }
    const int status = [&] {
        try {
            return syncWait(run(arguments));
        } catch (const std::exception &error) {
            printLine(describeError(error));
            return 1;
        }
    }();
    // What the build handed to deleteLater goes, and the threads of the pools end, while the
    // application object still exists.
    kiv::ProgramExit::settle();
    return status;
}
