#pragma once

#include "core/phpbuild/ManagedPHPDependencyBuilder.h"

namespace kiv {

/// The static libraries this machine's release builds compile, pinned to the upstream archives of
/// Debian's source packages (the only sources reachable from the build machines).
namespace StaticLibraryRecipes {

/// The host of Debian's source archive, where these pins are fetched from.
inline const QString debianArchiveHost = QStringLiteral("deb.debian.org");

/// zlib 1.2.13, built static only by its own configure script.
ManagedPHPDependencyBuilder::LibraryRecipe zlib();
/// Zstandard 1.5.4, only the static library with its headers and pkg-config file.
ManagedPHPDependencyBuilder::LibraryRecipe zstd();

} // namespace StaticLibraryRecipes
} // namespace kiv
