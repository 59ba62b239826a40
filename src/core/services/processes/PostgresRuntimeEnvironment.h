#pragma once

#include <QString>

#include "core/foundation/EnvironmentMap.h"

namespace kiv {

/// What a PostgreSQL program needs to find the client library of its own build.
namespace PostgresRuntimeEnvironment {

/// `LD_LIBRARY_PATH` with the library folders of the program's own installation that hold
/// "libpq.so.5": `<prefix>/lib`, `<prefix>/lib/postgresql@<major>` for a versioned installation,
/// then `<prefix>/lib/postgresql`, links resolved first. Empty for a program outside a "bin"
/// folder, for programs that are not PostgreSQL's, and when no folder qualifies (Debian's layout,
/// whose libpq lies where the loader looks anyway). Never fails.
EnvironmentMap forExecutable(const QString &program);

} // namespace PostgresRuntimeEnvironment
} // namespace kiv
