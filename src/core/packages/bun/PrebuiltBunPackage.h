#pragma once

#include <cstdint>
#include <map>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include <QByteArray>
#include <QString>

#include "core/packages/trust/PackageArchive.h"
#include "core/packages/trust/SignedManifest.h"
#include "platform/host/HostPlatform.h"

namespace kiv {

struct RuntimeRelease;

/// The records of the signed Bun catalogue, the rule every entry must satisfy before the
/// catalogue is believed, and the ways the rest of the system reads a verified catalogue. Pure
/// functions: no files, no state.
namespace PrebuiltBunDownload {

/// A file on the package host, with the exact size and digest the catalogue signed for it.
using Archive = PackageArchive;

/// One installable Bun build: the runtime archive and the exact tree it must unpack to.
struct Package
{
    QString id;
    std::int64_t recipe = 0;
    QString version;           ///< three dot-separated numbers
    QString compatibilityLine; ///< the major number of `version`
    QString architecture;      ///< "x86_64" or "arm64", compared with the host's
    QString minimumMacOS;      ///< oldest system version it runs on; compared with the host's OS version
    QString executable;        ///< "bin/bun"
    Archive archive;
    Archive sourceArchive;            ///< validated, never downloaded
    std::map<QString, QString> files; ///< relative path to lower-case hexadecimal SHA-256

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

/// The package rule of the Bun catalogue. Throws KIVError.
void validate(const Package &package);

/// True for an exact stable version: three dot-separated numbers.
bool validVersion(const QString &version);

/// True when the package may run on a machine of this processor and system version: the
/// processor is one KIV installs packages for, the package is built for it, and `osVersion` is
/// not older than the package's minimum (digit runs compared by value).
bool compatible(const Package &package, const QString &architecture, const QString &osVersion);
/// The same test for `host`, which must also be the system the packages are built for.
bool compatible(const Package &package, const HostPlatform &host);

/// One release per Bun major line that `host` can run, the newest version of each, newest line
/// first.
std::vector<RuntimeRelease> releases(const std::vector<Package> &packages,
                                     const HostPlatform &host = HostPlatform::current());

/// The first package in catalogue order of exactly `version` that `host` can run. Throws
/// KIVError when there is none.
Package select(const QString &version, const Catalog &catalog,
               const HostPlatform &host = HostPlatform::current());

} // namespace PrebuiltBunDownload
} // namespace kiv
