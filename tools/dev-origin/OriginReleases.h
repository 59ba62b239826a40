#pragma once

#include <QStringList>

namespace kiv::test {
class LoopbackPackageOrigin;
} // namespace kiv::test

namespace kiv::devorigin {

/// The releases the app's site creators download, served under the release hosts' own names, so
/// that WordPress, phpMyAdmin and Laravel sites can be created offline: WordPress and phpMyAdmin
/// made from Debian's packages, which the creators check exactly as they check the published ones
/// (SHA-1 and SHA-256 digests), and a Composer repository of the stand-in Laravel installer under
/// the package registry's name, which Composer reaches through the same proxy.
namespace OriginReleases {

/// "wordpress", "phpmyadmin", "laravel".
QStringList names();
/// The host names the origin must answer for: WordPress's release service, site and downloads,
/// phpMyAdmin's feed and files, Composer's package registry.
QStringList hostNames();
/// Publishes the releases named in `selected` (every one when empty), printing one line per
/// release. Returns how many were published.
int publish(test::LoopbackPackageOrigin &origin, const QStringList &selected);

} // namespace OriginReleases
} // namespace kiv::devorigin
