#pragma once

#include <QStringList>

namespace kiv::test {
class LoopbackPackageOrigin;
class TestSigningKey;
} // namespace kiv::test

namespace kiv::devorigin {

/// Packs the programs installed on this machine as signed KIV packages and publishes them with
/// their catalogues: Debian's Redis, MariaDB, PostgreSQL and Memcached as service engines,
/// Debian's PHP 8.2 (command line, PHP-FPM, modules) as a PHP runtime, Bun from the npm registry,
/// and the machine's Node.js in the layout of the Node.js distribution. A program that is missing is left out
/// with a line saying why; the rest are still published.
namespace OriginPackages {

/// "redis", "mariadb", "postgresql", "memcached", "php", "bun", "node".
QStringList names();

/// Publishes the packages named in `selected` (every one when empty) on `origin`, signed by
/// `key` (Node.js is checked by its checksum list, as its own distribution is), printing one line
/// per package. Returns how many were published.
int publish(const test::LoopbackPackageOrigin &origin, const test::TestSigningKey &key,
            const QStringList &selected);

} // namespace OriginPackages
} // namespace kiv::devorigin
