#pragma once

#include <map>

#include <QString>
#include <QStringList>

#include <qcoro/qcorotask.h>

#include "core/foundation/CancellationToken.h"
#include "core/foundation/EnvironmentMap.h"
#include "core/packages/archives/TrustedExtraction.h"
#include "core/software/RuntimeInstallation.h"

namespace kiv {

struct PHPReleaseRecipe;

/// Run-time proofs of a built PHP: what it has built in, that each module loads with its version
/// in both programs, that its shared extensions work, that its profilers write profiles and that
/// PHP-FPM starts with all of them.
namespace ReleaseValidation {

/// The run-time validation of a built PHP, in this order: `modules` (name → file) names exactly
/// the recipe's modules; `php`, `fpm` and every module are native files of this machine; the
/// baseline's version is accepted for `baseline.version` under `policy`, `php` reports exactly that
/// version and lists every built-in module of the recipe; `fpm` reports the version; every module
/// loads in both programs with its expected version. Every run is `-n`, under `environment`.
/// Throws the first failed check's KIVError, or the runner's error.
QCoro::Task<> validateRuntime(RuntimeInstallation baseline, QString php, QString fpm,
                              std::map<QString, QString> modules, PHPReleaseRecipe recipe,
                              EnvironmentMap environment, TrustedExtraction::BaselinePolicy policy,
                              CancellationToken cancel);

/// `php -n -m` must list every name of `builtIn` (compared in lower case); otherwise KIVError
/// "The prepared PHP runtime did not preserve the installed version and built-in extensions. The
/// original runtime is unchanged.".
QCoro::Task<> requireBuiltInModules(QString php, QStringList builtIn, EnvironmentMap environment,
                                    CancellationToken cancel);

/// Loads each module (name → file) into `php` with `-n`, where it must report `versions[name]`,
/// and into `fpm`, whose module list must name it; "xdebug" loads as a Zend extension. Otherwise
/// KIVError "<name> could not load in both PHP and PHP-FPM. The original runtime is unchanged.".
QCoro::Task<> requireModulesLoad(QString php, QString fpm, std::map<QString, QString> modules,
                                 std::map<QString, QString> versions, EnvironmentMap environment,
                                 CancellationToken cancel);

/// Makes the shared modules intl and sodium of `modules` do real work in `php`: intl normalises
/// a decomposed character, a sodium secret box opens and a detached signature verifies. With only
/// one of the two modules its part runs alone; with neither nothing runs. KIVError "Release
/// extension functionality failed." unless PHP prints exactly the marker and no error output.
QCoro::Task<> requireExtensionFunctions(QString php, std::map<QString, QString> modules,
                                        EnvironmentMap environment, CancellationToken cancel);

/// Runs `php` once with the debugger's profiler (and once with SPX when `modules` has it) writing
/// into the existing folder `profiles`; KIVError "Release profiling capture failed." unless
/// `hasProfileCapture` accepts what they wrote.
QCoro::Task<> requireProfileCapture(QString php, std::map<QString, QString> modules, QString profiles,
                                    EnvironmentMap environment, CancellationToken cancel);

/// Whether the file names of a profile folder hold the debugger's "cachegrind.out." profile and,
/// `withSPX`, an SPX "spx-full-*.json" report.
bool hasProfileCapture(const QStringList &names, bool withSPX);

/// Starts `fpm` with every module, its socket, configuration and pid file in the existing
/// private folder `probe`, and waits up to about 4 seconds for its socket; the program is stopped
/// afterwards. KIVError "Release PHP-FPM did not start with all supported extensions." when no
/// socket appears.
QCoro::Task<> requireFPMStarts(QString fpm, std::map<QString, QString> modules, QString probe,
                               EnvironmentMap environment, CancellationToken cancel);

} // namespace ReleaseValidation
} // namespace kiv
