#pragma once

#include <map>
#include <optional>

#include <QString>

#include <qcoro/qcorotask.h>

#include "core/foundation/CancellationToken.h"
#include "core/packages/archives/TrustedExtraction.h"
#include "core/phpbuild/ManagedPHPDependencyBuilder.h"
#include "core/phpbuild/PHPBuildDownload.h"
#include "core/phpbuild/PHPReleaseRecipe.h"
#include "core/software/RuntimeInstallation.h"

namespace kiv {

/// The compile of one PHP release from its official source tree.
namespace PHPBundleBuild {

/// What a build produced, inside its work directory.
struct Bundle
{
    QString php;
    QString fpm;
    std::map<QString, QString> modules; ///< module name → module file
    QString spxAssets;                  ///< the profiler's web UI folder (may be empty)
    QString licenses;
};

/// Everything a build takes besides its baseline and folders.
struct Options
{
    PHPReleaseRecipe recipe = PHPReleaseRecipe::debianSources();
    PHPBuildDownloads downloads;
    QString compilerLauncher; ///< a compiler cache put in front of the compilers, or empty
};

/// `make -j` for the PHP compile: the active processors, at most 8.
QString jobs();

/// The progress line of a build whose compatibility profile lacks extensions (a PHP 8.6
/// preview), naming them in ascending order; empty for every other version.
QString previewProfileNotice(const QString &version);

/// The environment configure and make run under: the kit's, the prepared libraries' over it, and
/// the build's own values over both.
EnvironmentMap buildEnvironment(const EnvironmentMap &kit, const EnvironmentMap &prepared,
                                const QString &prefix, const QString &pkgConfig, const QString &version);

/// Compiles the version of `baseline` (which must be KIV's own) in `directory`: resolves and
/// unpacks its source, patches it, merges the PECL sources, builds its own m4 and autoconf and
/// regenerates configure with them, prepares or takes the static libraries, configures and
/// compiles PHP and PHP-FPM against them, compiles the debugger and proves the result by running
/// it. Every step is logged under `directory/logs`.
QCoro::Task<Bundle> build(RuntimeInstallation baseline, QString directory,
                          std::optional<ManagedPHPDependencyBuilder::Prepared> preparedLibraries,
                          TrustedExtraction::BaselinePolicy policy, Options options, BuildProgress progress,
                          CancellationToken cancel);

/// Compiles the recipe's debugger into `<output>/xdebug.so` and copies its notices to
/// `<licenses>/Xdebug`; returns the module file.
QCoro::Task<QString> buildDebugger(PHPReleaseRecipe::Debugger xdebug, QString source, QString directory,
                                   QString output, EnvironmentMap environment, QString licenses,
                                   Options options, CancellationToken cancel);

} // namespace PHPBundleBuild
} // namespace kiv
