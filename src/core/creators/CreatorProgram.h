#pragma once

#include <cstdint>
#include <optional>

#include <QString>
#include <QStringList>
#include <qcoro/qcorotask.h>

#include "core/foundation/CancellationToken.h"
#include "core/foundation/EnvironmentMap.h"
#include "core/foundation/ProcessResult.h"

namespace kiv {

/// Runs one program of a creation or an installation and returns how it ended, whatever its exit
/// status. Keeps at most `outputLimit` bytes of each output.
QCoro::Task<ProcessResult> runCreatorProgram(QString executable, QStringList arguments,
                                             std::optional<QString> directory, EnvironmentMap environment,
                                             double timeout, std::int64_t outputLimit,
                                             CancellationToken cancel);

/// Runs one program of a creation or an installation and requires its success: a failure throws
/// the runner's sentence with the tail of the program's error output. Keeps at most `outputLimit`
/// bytes of each output.
QCoro::Task<ProcessResult> runRequiredProgram(QString executable, QStringList arguments,
                                              std::optional<QString> directory, EnvironmentMap environment,
                                              double timeout, std::int64_t outputLimit,
                                              CancellationToken cancel);

} // namespace kiv
