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

/// A short name (twelve hexadecimal digits) of the Debian packages a KIV package is made of, each
/// at its installed version, for the package's id. Debian's security updates mostly keep the
/// upstream version and change only Debian's revision ("~deb12u1" becomes "~deb12u2"), so the
/// version a package carries stays the same: the id is what tells the rebuilt package from the
/// one installed, and the app offers it as another build of the same version. Empty when nothing
/// is known of them, which leaves the id as it was.
QString buildTag(const std::map<QString, QString> &versions);

} // namespace kiv::devtools::DebianPackages
