#pragma once

#include <QString>

#include "core/creators/ReverbManager.h"
#include "core/software/RuntimeInstallation.h"

namespace kiv::test {

/// Debian's PHP 8.2, as a runtime record with the version it reports.
RuntimeInstallation debianPHP();
/// A manager context over `root` whose PHP profiles are prepared for real.
ReverbManager::Context reverbContext(const QString &root);
/// Writes `<root>/reverb/composer-home/config.json`: Composer finds laravel/framework and
/// laravel/reverb only in the test kit's local repository and never asks the network.
void useLocalComposerRepository(const QString &root);
/// A finished-looking host folder (with `vendor/autoload.php`) of `version` for Debian's PHP.
QString fakeFinishedHost(const QString &root, const QString &version);
/// A PHP program that stands in for Composer and succeeds at once.
QString composerStandIn(const QString &folder);

} // namespace kiv::test
