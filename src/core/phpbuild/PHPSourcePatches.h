#pragma once

#include <vector>

#include <QString>

#include "core/phpbuild/PHPReleaseRecipe.h"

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

/// Adjusts the extension sources of the tree, where `merged` are the PECL rows merged into it:
/// Imagick's package version (its row must be there), the C++ runtime the two SQL Server
/// extensions link (only when their rows are there), and the libraries of IMAP's configure link
/// test (PHP's own extension below 8.4, the PECL row from then on). A patch whose extension the
/// version cannot offer is skipped.
/// Gives PHP's imap extension in `source` the login callback of the IMAP toolkit line the prefix
/// builds, whose password argument is a pointer the callback fills with a new copy (the older
/// line PHP was written for passed a buffer). Throws KIVError "Review PHP's IMAP login callback
/// before releasing this source version." unless the callback reads exactly as expected.
void patchIMAPToolkitLogin(const QString &source);

void patchParityExtensions(const QString &source, const QString &version,
                           const std::vector<PHPReleaseRecipe::PECLSource> &merged);

} // namespace PHPSourcePatches
} // namespace kiv
