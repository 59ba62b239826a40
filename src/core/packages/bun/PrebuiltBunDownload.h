#pragma once

#include <cstdint>
#include <functional>
#include <optional>

#include <nlohmann/json_fwd.hpp>

#include <QByteArray>
#include <QDateTime>
#include <QString>
#include <QStringList>
#include <QStringView>
#include <QUrl>

#include <qcoro/qcorotask.h>

#include "core/foundation/CancellationToken.h"
#include "core/packages/archives/FileInventory.h"
#include "core/packages/bun/PrebuiltBunPackage.h"
#include "core/packages/transfer/NetworkSessionConfiguration.h"
#include "core/software/RuntimeInstallation.h"
#include "platform/host/HostPlatform.h"

namespace kiv {

/// KIV's signed Bun packages: their catalogue, the install of one exact version, the check that
/// an installed copy is still exactly what the catalogue signed, and the folders and files of an
/// installed Bun, which nobody but the user may change. No state.
namespace PrebuiltBunDownload {

/// Where signed catalogues and archives may come from and the key that signs them: the caller's
/// package source (`PackageSource::as`), the same host and key as the PHP catalogue's.
struct Configuration
{
    QUrl origin;          ///< https root URL of the package host
    QByteArray publicKey; ///< raw 32-byte Ed25519 key

    /// Whether `url` may be fetched for the Bun catalogue: https on the origin's host and the
    /// default port, nothing but a clean path, and only "/bun/manifest.json" or a path under
    /// "/releases/bun/".
    bool allows(const QUrl &url) const;

    friend bool operator==(const Configuration &, const Configuration &) = default;
};

/// The largest catalogue envelope accepted, in bytes.
inline constexpr std::int64_t largestCatalogue = 4'000'000;

/// Verifies envelope bytes exactly as received or stored and returns the manifest with its
/// packages in catalogue order. A freshly downloaded catalogue passes `requireFresh` true; the
/// copy in an install receipt passes false, so that an expired catalogue keeps an installed Bun
/// usable. Throws KIVError, or the JSON reader's error for an envelope or manifest that cannot
/// be read.
Manifest verify(const QByteArray &data, const Configuration &configuration, const QDateTime &now,
                bool requireFresh);

/// Downloads "bun/manifest.json" from the origin and verifies it as fresh. Throws the errors of
/// the download and of `verify`, and CancellationError when `cancel` fires.
QCoro::Task<Catalog> fetch(Configuration configuration,
                           std::optional<NetworkSessionConfiguration> sessionConfiguration,
                           CancellationToken cancel);

/// The content of "receipt.json" in an installed version folder. It carries nothing of its own
/// beyond the package's identity: everything else is read from the signed catalogue inside it.
struct Receipt
{
    QString packageID;         ///< `id` of the installed package
    QByteArray signedManifest; ///< the catalogue envelope exactly as downloaded for the install

    friend bool operator==(const Receipt &, const Receipt &) = default;
};
/// Compact JSON, keys "packageID" then "signedManifest" (standard Base64).
void to_json(nlohmann::json &json, const Receipt &receipt);
/// Both keys are required; others are ignored.
void from_json(const nlohmann::json &json, Receipt &receipt);

/// An installed Bun that passed the installed check.
struct Installed
{
    Package package;   ///< the catalogue entry the receipt names
    QString directory; ///< the version folder: the executable's grandparent
};

/// Receives a short status text of an install; awaited before the install goes on.
using Progress = std::function<QCoro::Task<>(QString status)>;

/// Installs exactly `version` (three numbers) from the signed catalogue as
/// `<root>/runtimes/bun/<version>`: downloads the archive, matches its size and digest, unpacks
/// it into a private staging folder, matches every file with the signed inventory, proves the
/// program's format and its own version report, writes the receipt and only then moves the folder
/// into place. A version folder already there is reused only when it passes `installed` and is
/// the requested version (and `expectedPackageID`, when given); it is never replaced. Nothing is
/// left at the target or in the staging folder when the install fails. Throws KIVError, the
/// errors of the download, extraction, process runner and file system, and CancellationError
/// when `cancel` fires.
QCoro::Task<RuntimeInstallation> install(QString version, QString root,
                                         std::optional<QString> expectedPackageID,
                                         Configuration configuration,
                                         std::optional<NetworkSessionConfiguration> sessionConfiguration,
                                         Progress progress, CancellationToken cancel);

/// The check made before every report or run of a managed Bun: `executable` must be "bin/bun"
/// of a version folder (and, with `root`, the owned one under `<root>/runtimes/bun/`), whose
/// receipt carries a catalogue that still verifies (expired or not) and names a package `host`
/// can run, whose files are exactly that package's signed inventory, and whose program passes
/// the executable check. Changes nothing on disk. Throws KIVError, or the JSON reader's error
/// for a receipt that cannot be decoded. Synchronous and thread-safe.
Installed installed(const QString &executable, const std::optional<QString> &root,
                    const Configuration &configuration, const HostPlatform &host = HostPlatform::current());

/// True when `path` is a safe relative path: not empty, at most 511 UTF-8 bytes, no leading,
/// trailing or doubled "/", no "." or ".." piece, no backslash, "%", ":", "?" or "#", no line
/// break and no ASCII control character.
bool safePath(QStringView path);

/// Opens `root` (its own links resolved) and then each of `components` below it, one at a time
/// relative to the folder opened before and never following a symbolic link, and requires each
/// to be a folder of the user that no one else can write. With `create`, the root and missing
/// components (mode 0700) are created first. Returns the resolved root with the components
/// appended. Folders created before a failure stay. Throws KIVError; the root's creation
/// throws the platform's error. Thread-safe.
QString ownedDirectory(const QString &root, const QStringList &components, bool create);

/// The bytes of a regular file of the user with one link, that no one else can write, at most
/// `limit` bytes long, and unchanged while it was read (same status before and after, and the
/// path still names it). A final symbolic link is never followed. Throws KIVError; a failed read
/// throws the platform's error. Thread-safe.
QByteArray read(const QString &path, std::int64_t limit);

/// The inventory of every file below a Bun package folder except a top-level "receipt.json":
/// at most 11 folder levels, 4,096 entries and 400,000,000 bytes, every folder owned and
/// private, every file read with `read`. Comparable with a package's signed `files` map.
FileInventory::Digests fileDigests(const QString &folder);

namespace detail {
/// `read`, calling `whileOpen` after the file's first status was taken and before it is read:
/// lets tests change the file at exactly that moment.
QByteArray read(const QString &path, std::int64_t limit, const std::function<void()> &whileOpen);
} // namespace detail

} // namespace PrebuiltBunDownload
} // namespace kiv
