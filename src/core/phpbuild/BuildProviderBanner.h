#pragma once

#include <QString>

#include <qcoro/qcorotask.h>

#include "core/foundation/CancellationToken.h"
#include "core/foundation/EnvironmentMap.h"

namespace kiv {

/// Proves that a compiled PHP is KIV's own build: its version banners name the exact version and
/// server API, keep PHP's copyright line and carry exactly one "Built by KIV" line.
namespace BuildProviderBanner {

inline const QString cliServerAPI = QStringLiteral("cli");
inline const QString fpmServerAPI = QStringLiteral("fpm-fcgi");

/// Checks the standard output of `-v`. Throws KIVError when any line is out of place; lines are
/// split at line feeds only, so empty lines and carriage returns count.
void validateBanner(const QString &output, const QString &version, const QString &serverAPI);

/// Runs `php -n -v`, then `fpm -n -v`, with `environment`; each must exit with status 0, pass
/// `validateBanner` and print nothing on standard error. The runner's errors pass unchanged.
QCoro::Task<> validateBuildProvider(QString php, QString fpm, QString version, EnvironmentMap environment,
                                    CancellationToken cancel);

} // namespace BuildProviderBanner
} // namespace kiv
