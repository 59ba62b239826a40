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
/// bzip2 1.0.8: only `libbz2.a` and `bzlib.h` (bzip2 ships no pkg-config file).
ManagedPHPDependencyBuilder::LibraryRecipe bzip2();
/// libpng 1.6.39, built static only against the prefix's zlib; needs zlib() before it.
ManagedPHPDependencyBuilder::LibraryRecipe libpng();
/// libjpeg-turbo 2.1.5 with CMake: the libjpeg library only, without TurboJPEG and SIMD.
ManagedPHPDependencyBuilder::LibraryRecipe jpeg();
/// libzip 1.7.3 with CMake against the prefix's `libz.a` and `libbz2.a` (needs zlib() and bzip2()
/// before it), encrypting through the system's OpenSSL, without LZMA and Zstandard.
ManagedPHPDependencyBuilder::LibraryRecipe zip();
/// FreeType 2.12.1 by its configure script, with the prefix's zlib, bzip2 and libpng (needs
/// zlib(), bzip2() and libpng() before it), without HarfBuzz and Brotli.
ManagedPHPDependencyBuilder::LibraryRecipe freetype();

/// The arguments every CMake configure step starts with: installs go to the prefix, packages are
/// searched there (never in /usr/local, the environment's paths or a package registry), the
/// system's compilers and make build only static, position-independent libraries into `lib`.
QStringList sharedCMakeArguments(const ManagedPHPDependencyBuilder::StepContext &context);

/// The build environment of libraries linked into PHP's position-independent programs and modules.
EnvironmentMap positionIndependent();
/// The download address of `path` below the main pool of Debian's source archive.
QString debianPool(const QString &path);
/// Replaces every symbolic link below `folder` by a copy of the file it leads to, which must be a
/// regular file inside `folder`; throws the platform's error otherwise.
void replaceLinksWithCopies(const QString &folder);
/// This machine's multiarch triplet ("x86_64-linux-gnu"), the folder name of the system's
/// architecture-specific headers and libraries.
QString multiarchTriplet();
/// Configure, build and install one CMake library out of tree in `<directory>/build-<name>`,
/// after `sharedCMakeArguments` and `flags`; CMake steps run in the work folder.
std::vector<ManagedPHPDependencyBuilder::Step>
cmakeLibrarySteps(const ManagedPHPDependencyBuilder::StepContext &context, const QString &name,
                  const QStringList &flags);
/// The source's configure with `arguments`, then make and make install, out of tree in
/// `<directory>/build-<name>`, every step with `environment`.
std::vector<ManagedPHPDependencyBuilder::Step>
configureLibrarySteps(const ManagedPHPDependencyBuilder::StepContext &context, const QString &name,
                      const QStringList &arguments, const EnvironmentMap &environment);

} // namespace StaticLibraryRecipes
} // namespace kiv
