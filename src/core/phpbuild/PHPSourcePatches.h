#pragma once

#include <QString>

namespace kiv {

/// Strict text patches of an unpacked PHP source tree, made before configure. Each first proves
/// that the upstream text looks exactly as expected and refuses otherwise, so that a changed
/// upstream is reviewed before a release of it is built. Files are read and written as UTF-8,
/// atomically; a file that cannot be read or written throws the platform's error.
namespace PHPSourcePatches {

/// Gives the version banners of PHP 8.2 and 8.3 the "Built by" line (later versions carry it
/// upstream); does nothing for other versions. Both banner files are checked before either is
/// written.
void patchLegacyBuildProvider(const QString &version, const QString &source);

/// Adjusts the PECL extension sources merged into the tree: Imagick's package version (set to
/// `imagickVersion`), the C++ runtime the two SQL Server extensions link, and the libraries of
/// IMAP's configure link test. A patch whose extension the version cannot offer is skipped.
void patchParityExtensions(const QString &source, const QString &version, const QString &imagickVersion);

} // namespace PHPSourcePatches
} // namespace kiv
