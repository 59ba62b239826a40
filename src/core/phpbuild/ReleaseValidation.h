#pragma once

#include <map>

#include <QString>
#include <QStringList>

#include <qcoro/qcorotask.h>

#include "core/foundation/CancellationToken.h"
#include "core/foundation/EnvironmentMap.h"

namespace kiv {

/// Run-time proofs of a built PHP: what it has built in, that each module loads with its version
/// in both programs, and that PHP-FPM starts with all of them.
namespace ReleaseValidation {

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

/// Starts `fpm` with every module in a private probe folder below the temporary folder and
/// waits up to about 4 seconds for its socket; the program is stopped afterwards. KIVError
/// "Release PHP-FPM did not start with all supported extensions." when no socket appears. The
/// probe folder is removed in every case.
QCoro::Task<> requireFPMStarts(QString fpm, std::map<QString, QString> modules, EnvironmentMap environment,
                               CancellationToken cancel);

} // namespace ReleaseValidation
} // namespace kiv
