#pragma once

#include <map>
#include <optional>

#include <QString>
#include <QStringList>

namespace kiv::devtools::DebianPackages {

/// The Debian packages among `packages` that dpkg records as installed, each with its installed
/// version ("8.2.37-1~deb12u1"), as `dpkg-query` reports them (so DPKG_ADMINDIR names another
/// database, as it does for dpkg itself). None when dpkg cannot be asked: then nothing is known.
std::optional<std::map<QString, QString>> installedVersions(const QStringList &packages);

} // namespace kiv::devtools::DebianPackages
