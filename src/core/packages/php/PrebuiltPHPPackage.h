#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include <QByteArray>
#include <QString>

#include "core/packages/php/PHPReleaseCompatibility.h"
#include "core/packages/trust/PackageArchive.h"
#include "core/packages/trust/SignedManifest.h"

namespace kiv {

struct HostPlatform;

/// The records of the signed PHP catalogue and the rules each entry must satisfy before the
/// catalogue is believed.
namespace PrebuiltPHPDownload {

/// One catalogue entry: a gzip-compressed tar archive on the package host and the exact tree it
/// must unpack to, with the SHA-256 of every file.
struct Package
{
    using Archive = PackageArchive;

    QString id;
    std::int64_t recipe = 0;
    QString phpVersion;
    QString architecture; ///< "x86_64" or "arm64", compared with the host's
    QString minimumMacOS; ///< oldest system version it runs on; compared with the host's OS version
    Archive archive;
    std::map<QString, QString> modules; ///< extension module name to module version
    std::map<QString, QString> files;   ///< relative path to lower-case hexadecimal SHA-256
    std::optional<PHPReleaseCompatibility::Profile> runtimeProfile;

    friend bool operator==(const Package &, const Package &) = default;
};

/// The verified catalogue payload; packages in catalogue order.
using Manifest = SignedManifest<Package>;
/// A verified catalogue as fetched.
using Catalog = SignedCatalog<Package>;

void to_json(nlohmann::json &json, const Package &package);
void from_json(const nlohmann::json &json, Package &package);
void to_json(nlohmann::json &json, const Manifest &manifest);
void from_json(const nlohmann::json &json, Manifest &manifest);

/// A path relative to a package tree that cannot climb out of it or be read two ways: not empty,
/// at most 511 bytes, no leading "/", no empty, "." or ".." piece, no backslash, "%", ":", "?",
/// "#", line break or ASCII control character.
bool isSafeRelativePath(const QString &path);

/// The package rule of the PHP catalogue. Throws KIVError.
void validate(const Package &package);

/// Checks an unpacked package tree at `directory` against the profile its entry declares.
/// Throws KIVError, or the platform's or JSON reader's error for an unreadable profile file.
void validateRuntimeProfile(const QString &directory, const Package &package);

/// True when the package may be installed on a machine of this processor and system version:
/// the processor is one KIV installs packages for, the package is built for it, and
/// `osVersion` is not older than the package's minimum (digit runs compared by value).
bool compatible(const Package &package, const QString &architecture, const QString &osVersion);
/// The same test for `host`, which must also be the system the packages are built for.
bool compatible(const Package &package, const HostPlatform &host);

} // namespace PrebuiltPHPDownload
} // namespace kiv
