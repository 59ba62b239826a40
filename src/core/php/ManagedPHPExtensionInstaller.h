#pragma once

#include <QString>

namespace kiv {

/// Work on prebuilt library archives for PHP release builds. No state.
namespace ManagedPHPExtensionInstaller {

/// Rewrites the pkg-config (".pc") and libtool (".la") files anywhere below the unpacked
/// archive `folder` so they name where it now lives: "@build_root_path@" becomes the folder's
/// path, "@build_lib_path@" its "lib" folder. Links are skipped; each file is written back
/// privately (0600). Throws KIVError "The extension's library archive is incomplete." when the
/// folder cannot be listed, "The library archive contains invalid build metadata." for such an
/// entry that is no regular file or not UTF-8, the bounded read's refusals, and the platform's
/// errors. Files rewritten before a failure stay rewritten; a second run changes nothing.
void relocateMetadata(const QString &folder);

} // namespace ManagedPHPExtensionInstaller
} // namespace kiv
