#pragma once

#include <QString>

namespace kiv {

/// A PostgreSQL that a package manager installed in a versioned keg (`.../Cellar/postgresql@16/16.4`)
/// moves with that package manager's upgrades. KIV pins such a server by a private copy of its
/// programs under `<tools>/postgresql-runtime/<formula>-<version>/`, laid out like the keg, whose
/// shared files and libraries link back to the installation.
namespace LegacyPostgresRuntime {

/// The private copy's `postgres` (made once, its links repaired later), or `executable` unchanged
/// when it is not in such a keg. Blocking; throws KIVError and the platform's errors, and leaves no
/// half-made copy behind.
QString relocated(const QString &toolsFolder, const QString &executable);

} // namespace LegacyPostgresRuntime
} // namespace kiv
