#pragma once

#include "core/phpbuild/ManagedPHPDependencyBuilder.h"

namespace kiv {

/// The PostgreSQL client library for PHP's pgsql and pdo_pgsql extensions, pinned to the upstream
/// archive of Debian's PostgreSQL 15 source package like the other recipes.
namespace PostgreSQLLibraryRecipe {

/// PostgreSQL 15.18's libpq, static only, against the prefix's OpenSSL and zlib (needs zlib()
/// and openssl() before it), with the support libraries, configuration headers and `pg_config`
/// it needs. Its `libpq.pc` names the position-independent variants of the support libraries,
/// which libpq's objects are built against.
ManagedPHPDependencyBuilder::LibraryRecipe libpq();

} // namespace PostgreSQLLibraryRecipe
} // namespace kiv
