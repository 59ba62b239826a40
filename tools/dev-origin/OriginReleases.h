#pragma once

#include <QStringList>

namespace kiv::test {
class LoopbackPackageOrigin;
} // namespace kiv::test

namespace kiv::devorigin {

/// The releases the app's site creators download, made from Debian's packages and served under
/// the release hosts' own names, so that WordPress and phpMyAdmin sites can be created offline. The
/// creators check them exactly as they check the published ones (SHA-1 and SHA-256 digests).
namespace OriginReleases {

/// "wordpress", "phpmyadmin".
QStringList names();
/// The host names the origin must answer for: WordPress's release service, site and downloads,
/// phpMyAdmin's feed and files.
QStringList hostNames();
/// Publishes the releases named in `selected` (every one when empty), printing one line per
/// release. Returns how many were published.
int publish(test::LoopbackPackageOrigin &origin, const QStringList &selected);

} // namespace OriginReleases
} // namespace kiv::devorigin
