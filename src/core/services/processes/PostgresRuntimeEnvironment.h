#pragma once

#include <optional>

#include <QString>

#include "core/foundation/EnvironmentMap.h"

namespace kiv {

/// What a PostgreSQL program needs to find the client library and the shared files of its own build.
namespace PostgresRuntimeEnvironment {

/// `LD_LIBRARY_PATH` with the library folders of the program's own installation that hold
/// "libpq.so.5": `<prefix>/lib`, `<prefix>/lib/postgresql@<major>` for a versioned installation,
/// then `<prefix>/lib/postgresql`, links resolved first. Empty for a program outside a "bin"
/// folder, for programs that are not PostgreSQL's, and when no folder qualifies (Debian's layout,
/// whose libpq lies where the loader looks anyway). Never fails.
EnvironmentMap forExecutable(const QString &program);

/// The share folder `initdb` of the installation at `prefix` (the parent of its "bin") is told
/// about: `<prefix>/share/postgresql` or `<prefix>/share/<prefix's name>`, the first that holds
/// "postgres.bki"; none when neither does (Debian's layout, whose initdb knows its own).
std::optional<QString> shareFolder(const QString &prefix);

} // namespace PostgresRuntimeEnvironment
} // namespace kiv
