#pragma once

#include "core/phpbuild/ManagedPHPDependencyBuilder.h"

namespace kiv {

/// The static libraries behind PHP's curl extension, pinned to the upstream archives of Debian's
/// source packages like the other recipes (StaticLibraryRecipes). Each one installs only static
/// archives, headers and pkg-config files into the prefix; the order below is the build order.
namespace HTTPLibraryRecipes {

/// OpenSSL 3.0.20: only `libssl.a`, `libcrypto.a`, their headers and pkg-config files, built with
/// `build_libs` (no tests, programs or documentation). Its configuration folder is the system's
/// `/etc/ssl`, where the machines running PHP keep their certificates.
ManagedPHPDependencyBuilder::LibraryRecipe openssl();
/// nghttp2 1.52.0 (HTTP/2) with CMake, the library only.
ManagedPHPDependencyBuilder::LibraryRecipe nghttp2();
/// GNU libunistring 1.0, static only, with the C library's iconv.
ManagedPHPDependencyBuilder::LibraryRecipe libunistring();
/// GNU libidn2 2.3.3 against the prefix's libunistring (needs libunistring() before it).
ManagedPHPDependencyBuilder::LibraryRecipe libidn2();
/// c-ares 1.18.1 (asynchronous name resolution) with CMake, without its tools and tests.
ManagedPHPDependencyBuilder::LibraryRecipe libcares();
/// libssh2 1.10.0 with CMake on the prefix's OpenSSL and zlib archives (needs zlib() and
/// openssl() before it).
ManagedPHPDependencyBuilder::LibraryRecipe libssh2();
/// Whether the prefix holds Brotli's archives when curl is built (HostedLibraryRecipes::brotli()
/// before it, as in the full release).
enum class BrotliInPrefix
{
    no,
    yes
};

/// curl 7.88.1 (libcurl and the curl program) against every library above and the prefix's zlib
/// and Zstandard (needs all of them before it): TLS through OpenSSL, HTTP/2, IDN, SCP/SFTP and
/// c-ares, and Brotli when the prefix has it; without libpsl, GSS-API and HTTP/3.
ManagedPHPDependencyBuilder::LibraryRecipe curl(BrotliInPrefix brotli = BrotliInPrefix::no);

/// The certificate bundle libcurl trusts by default: Debian's, kept by ca-certificates.
inline const QString curlCertificateBundle = QStringLiteral("/etc/ssl/certs/ca-certificates.crt");

} // namespace HTTPLibraryRecipes
} // namespace kiv
