#pragma once

#include <QString>

namespace kiv {

/// Refuses a library or program that imports a C library interface the systems a release is for
/// do not have.
namespace LibrarySymbolCheck {

/// The C library of the oldest system a release is for, Debian 12's glibc, whatever machine
/// builds it: the release also loads Debian 12's own libxml2, libxslt, libffi and libedit, so no
/// older system runs it anyway.
inline constexpr const char *oldestSupportedCLibrary = "2.36";

/// Reads the undefined symbols `nm -u` printed for the file `library` (a line's last word is the
/// symbol) and refuses the first, in name order, whose C library version ("name@GLIBC_2.38") is
/// newer than `newestCLibrary` (the oldest supported system's, such as "2.36.0"): the file would
/// not load there. Symbols without a version, as a static archive has them, pass. Throws KIVError
/// "The cached <library> uses <symbol>, which is unavailable on supported Linux versions. Rebuild
/// the private library with glibc <newestCLibrary> or older before reusing this prefix."
void validate(const QString &nmOutput, const QString &library, const QString &newestCLibrary);

} // namespace LibrarySymbolCheck
} // namespace kiv
