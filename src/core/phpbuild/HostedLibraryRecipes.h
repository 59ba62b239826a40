#pragma once

#include "core/phpbuild/ManagedPHPDependencyBuilder.h"

namespace kiv {

/// The libraries other platforms take as prebuilt static archives, compiled here from the upstream
/// archives of Debian's source packages instead (no prebuilt archive for this system is
/// reachable). Each installs only a position-independent static library, its headers and, where
/// the library has one, its pkg-config file.
namespace HostedLibraryRecipes {

/// LZ4 1.9.4 by its own Makefile: `liblz4.a`, its headers and `liblz4.pc`.
ManagedPHPDependencyBuilder::LibraryRecipe liblz4();
/// libsodium 1.0.18; its archive carries no configure script, so autoreconf makes one first.
ManagedPHPDependencyBuilder::LibraryRecipe libsodium();
/// Oniguruma 6.9.8 with CMake: `libonig.a` and `oniguruma.pc`.
ManagedPHPDependencyBuilder::LibraryRecipe onig();
/// SQLite 3.40.1 from its full source tree (Tcl's tclsh generates the amalgamation), without the
/// Tcl extension and readline.
ManagedPHPDependencyBuilder::LibraryRecipe sqlite();
/// Brotli 1.0.9 by autotools (its CMake build always adds shared libraries and gives the static
/// ones names its pkg-config files do not use).
ManagedPHPDependencyBuilder::LibraryRecipe brotli();
/// libwebp 1.2.4 with its mux, demux and decoder libraries, without the example tools' image
/// readers.
ManagedPHPDependencyBuilder::LibraryRecipe libwebp();
/// GMP 6.2.1; on x86_64 built for every processor generation (it otherwise tunes itself to the
/// build machine's processor).
ManagedPHPDependencyBuilder::LibraryRecipe gmp();
/// ICU 72.1 for PHP's intl module: `libicuuc.a`, `libicui18n.a`, `libicuio.a` and `libicudata.a`
/// (which carries the whole data), their headers and the pkg-config files `icu-uc`, `icu-i18n`
/// and `icu-io`, whose static answers also name the C++ runtime. ICU's tools are built to
/// package the data but not installed.
ManagedPHPDependencyBuilder::LibraryRecipe icu();

} // namespace HostedLibraryRecipes
} // namespace kiv
