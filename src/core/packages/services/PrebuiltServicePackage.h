#pragma once

#include <compare>
#include <cstdint>
#include <map>
#include <optional>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include <QByteArray>
#include <QString>
#include <QStringList>
#include <QStringView>

#include "core/packages/trust/PackageArchive.h"
#include "core/packages/trust/SignedManifest.h"
#include "core/software/ServiceKind.h"

namespace kiv {

struct HostPlatform;

/// The records of the signed service-engine catalogue, the rules each entry must satisfy before
/// the catalogue is believed, and the version order and release lines of service engines.
namespace PrebuiltServiceDownload {

/// One installable engine build: a gzip-compressed tar archive on the package host and the
/// exact tree it unpacks to, with the SHA-256 of every file. A package id is immutable: a new
/// build is a new id.
struct Package
{
    using Archive = PackageArchive;

    QString id; ///< also the name of its install folder
    std::int64_t recipe = 0;
    ServiceKind kind = ServiceKind::mysql;
    QString version;
    QString compatibilityLine;
    QStringList aliases;  ///< "Default" or numbers of one to three parts
    QString architecture; ///< "x86_64" or "arm64", compared with the host's
    QString minimumMacOS; ///< oldest system version it runs on; compared with the host's OS version
    Archive archive;
    QString executable;               ///< "bin/" + the kind's executable name
    std::map<QString, QString> files; ///< relative path to lower-case hexadecimal SHA-256
    std::optional<QStringList> postgresExtensions;
    std::optional<std::map<QString, QString>> clients; ///< tool name to relative path under "bin/"

    friend bool operator==(const Package &, const Package &) = default;
};

/// The verified catalogue payload; packages in catalogue order.
using Manifest = SignedManifest<Package>;
/// A verified catalogue as fetched.
using Catalog = SignedCatalog<Package>;

void to_json(nlohmann::json &json, const Package &package);
/// A kind that is not one of the service kinds, or a missing required member, is a decoding
/// error (the JSON reader's own exception type).
void from_json(const nlohmann::json &json, Package &package);
void to_json(nlohmann::json &json, const Manifest &manifest);
void from_json(const nlohmann::json &json, Manifest &manifest);

/// A path relative to a package tree that cannot climb out of it or be read two ways: not empty,
/// at most 1,023 UTF-8 bytes, no leading "/", no empty, "." or ".." piece, no backslash, "%",
/// ":", "?", "#", line break or ASCII control character.
bool safePath(QStringView path);

/// The package rule of the service catalogue. Throws KIVError.
void validate(const Package &package);

/// The release line of `version` for `kind`: the whole release identifier for MinIO, the major
/// version for PostgreSQL and Mailpit, major.minor for every other kind. Throws KIVError for an
/// identifier of the wrong form.
QString compatibilityLine(const QString &version, ServiceKind kind);

/// Orders two release identifiers: numeric parts by value (1.2 equals 1.2.0), a prerelease
/// before its release, build metadata after "+" ignored. Identifiers of another form (MinIO's)
/// compare as text with runs of digits taken by value, below every identifier of the first form.
std::weak_ordering compareVersions(const QString &first, const QString &second);

/// True when the package runs on a machine of this processor and system version: the processor
/// is one KIV installs packages for, the package is built for it, and `osVersion` is not older
/// than the package's minimum (runs of digits compared by value).
bool compatible(const Package &package, const QString &architecture, const QString &osVersion);
/// The same test for `host`, which must also run the system the packages are built for. The
/// host's version is read as major.minor.patch.
bool compatible(const Package &package, const HostPlatform &host);

} // namespace PrebuiltServiceDownload
} // namespace kiv
