#pragma once

#include <QString>

#include "core/foundation/EnvironmentMap.h"

namespace kiv {

/// What a PostgreSQL program needs to find the libraries of its own build.
namespace PostgresRuntimeEnvironment {

/// `LD_LIBRARY_PATH` with the "lib" folder beside the program's "bin" folder, for builds that
/// carry their own libraries; nothing when there is no such folder (Debian's layout).
EnvironmentMap forExecutable(const QString &program);

} // namespace PostgresRuntimeEnvironment
} // namespace kiv
