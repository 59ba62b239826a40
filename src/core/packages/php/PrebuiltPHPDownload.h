#pragma once

#include <functional>
#include <optional>
#include <vector>

#include <QByteArray>
#include <QDateTime>
#include <QStringList>
#include <QUrl>

#include <qcoro/qcorotask.h>

#include "core/foundation/CancellationToken.h"
#include "core/packages/php/PrebuiltPHPPackage.h"
#include "core/packages/transfer/NetworkSessionConfiguration.h"
#include "core/packages/trust/SignedEnvelope.h"
#include "platform/host/HostPlatform.h"

namespace kiv {

/// The signed PHP catalogue: where it and its archives may come from, its verification, the
/// fetch of one channel and the choice of a package for this machine.
namespace PrebuiltPHPDownload {

using Envelope = SignedEnvelope;

/// Where signed catalogues and archives may come from and the key that signs them: the caller's
/// package source (`PackageSource::as`). An empty key refuses every download (see
/// PackageOrigin::requireSigningKey).
struct Configuration
{
    QUrl origin;          ///< https root URL of the package host
    QByteArray publicKey; ///< raw 32-byte Ed25519 key

    /// Whether `url` may be fetched for the PHP catalogue: https on the origin's host and the
    /// default port, nothing but a clean path, and only "/manifest.json",
    /// "/manifest-preview.json" or a path under "/releases/php/".
    bool allows(const QUrl &url) const;

    friend bool operator==(const Configuration &, const Configuration &) = default;
};

enum class Channel
{
    stable,  ///< "manifest.json": final releases only
    preview, ///< "manifest-preview.json": alpha, beta and RC builds only
};

/// The largest catalogue envelope accepted, in bytes.
inline constexpr std::int64_t largestCatalogue = 4'000'000;

/// Verifies envelope bytes exactly as received or stored and returns the manifest with its
/// packages in catalogue order. A freshly downloaded catalogue passes `requireFresh` true; a
/// stored copy passes false, so that an expired catalogue keeps installed packages usable.
/// Throws KIVError, or the JSON reader's error for an envelope or manifest that cannot be read.
Manifest verify(const QByteArray &data, const Configuration &configuration, const QDateTime &now,
                bool requireFresh);

/// The PHP package chosen from a local package file: while an install runs with it, the runtime
/// must come from exactly this imported cache entry and nothing may be fetched from the network.
/// It is handed down explicitly, from the code that ran the import through everything that may
/// obtain a PHP package in the install that follows; it is never stored.
struct LocalSelection
{
    QString root;      ///< the data root the package was imported into
    QString version;   ///< the package's phpVersion
    QString packageID; ///< the package's id

    friend bool operator==(const LocalSelection &, const LocalSelection &) = default;
};

/// A verified cache entry. Made only by `cached`, which verifies the entry on every call.
struct Kit
{
    QString directory;     ///< the entry folder
    Package package;       ///< as listed in the receipt's signed catalogue
    QByteArray signedData; ///< the receipt's signed catalogue envelope
};

/// Receives the short progress texts of a long package operation, on the thread that runs the
/// operation, in order. It must return quickly; the operation waits for it.
using Progress = std::function<void(const QString &text)>;

/// Downloads and verifies the catalogue of `channel` and checks that it lists only releases of
/// that channel. With a local selection nothing is sent: a local update never reaches the network.
QCoro::Task<Catalog> fetch(Channel channel, Configuration configuration,
                           std::optional<NetworkSessionConfiguration> sessionConfiguration,
                           std::optional<LocalSelection> localSelection, CancellationToken cancel);

/// The package of exactly `version` (as text) that `host` can run. Throws KIVError when there
/// is none.
Package select(const QString &version, const Catalog &catalog,
               const HostPlatform &host = HostPlatform::current());

// The PHP package cache: one verified, unpacked package per PHP version under
// "<root>/cache/php-extensions", never trusted as it lies on disk.

/// The largest package receipt read, in bytes.
inline constexpr std::int64_t largestReceipt = 8'000'000;

/// "<root>/cache/php-extensions".
QString cacheRoot(const QString &root);

/// "cache", "php-extensions": the cache root's folders below the data root `root`.
QStringList cacheComponents(const QString &root);

/// `root` with `components` appended, every folder of the chain (the root included) proved to be
/// the user's own and writable by no one else, without following a link below the root. With
/// `create`, missing folders are created with mode 0700 first. Throws KIVError, or the
/// platform's error for a missing folder. Blocking.
QString ownedFolder(const QString &root, const QStringList &components, bool create);
/// The entry of `version`: "<cache root>/<version>-<architecture>-prebuilt-4", the architecture
/// being the host's ("x86_64" or "arm64"). Touches no file.
QString cachePath(const QString &version, const QString &root);

/// The verified entry of `version`: its receipt's signed catalogue is verified again (an expired
/// catalogue still counts), the package it names must suit this machine and match the receipt,
/// every file of the entry is hashed and compared, and the runtime profile is checked. Changes
/// nothing on disk. Throws KIVError ("The cached PHP package failed verification. KIV will
/// download it again." for a package or file mismatch), the catalogue's and the walk's errors,
/// and the platform's or JSON reader's errors for a missing or unreadable receipt. Blocking.
Kit cached(const QString &version, const QString &root, const Configuration &configuration);

/// The packages of every usable entry (of PHP 8.2 or later), newest first. Never throws; looks
/// at the first 512 names of the cache root only. Blocking.
std::vector<Package> cachedPackages(const QString &root, const Configuration &configuration);

/// The bytes of a package receipt: a regular file, not a link, at most `largestReceipt` bytes.
/// Throws KIVError, or the platform's error for a missing or unreadable file.
QByteArray receiptData(const QString &path);

/// Puts the staged, unpacked tree `stagedContents` of `package` in place as its version's entry in
/// one step (swapping it with an existing entry, whose tree then lies at `stagedContents`) and
/// returns the entry verified again. When that verification fails the previous state is put
/// back before the error is rethrown, so a good entry is never lost to an unproven one. Refuses
/// with KIVError to replace the package of a version whose installed runtime still uses a
/// different one. Both paths must lie in the cache root. Blocking.
Kit promote(const QString &stagedContents, const Package &package, const QString &root,
            const Configuration &configuration);

/// Refuses with KIVError when the runtime of `package`'s version under `root` was installed from
/// a package with other files: replacing the cache entry would change the modules it loads.
void requireNoInstalledRuntimeChanges(const Package &package, const QString &root);

// Download, unpack and local import.

/// Brings `package` of `catalog` into the cache: verifies the catalogue again (it must still be
/// fresh), checks that the package is one of its entries and suits this machine, downloads the
/// archive, checks its size and digest, unpacks and checks it (`unpack`), and promotes it. Every
/// way out removes the download's staging folder in the cache root; before the promotion nothing
/// in the cache changes. Throws KIVError, the transport's errors, CancellationError, and the
/// platform's errors.
QCoro::Task<Kit> download(Package package, Catalog catalog, QString root, Configuration configuration,
                          std::optional<NetworkSessionConfiguration> sessionConfiguration, Progress progress,
                          CancellationToken cancel);

/// Unpacks archive bytes already in memory into "<stage>/contents" and proves the tree: the
/// archive's size and digest, every file against the package's `files`, the runtime profile,
/// the two programs and every module against the executable check; then writes the entry's
/// "receipt.json" (mode 0600) carrying `signedData`. `stage` is an existing folder of the
/// caller, who removes it; nothing is removed here. Returns the path of the contents folder.
QCoro::Task<QString> unpack(QByteArray archive, Package package, QByteArray signedData, QString stage,
                            Progress progress, CancellationToken cancel);

/// Turns the verified parts of a local package file (its package entry, the signed catalogue it
/// carries and the archive) into the version's cache entry, with the checks of a download but
/// without the network and with an expired catalogue accepted. Reports no progress.
QCoro::Task<Kit> importLocal(Package package, QByteArray signedData, QByteArray archive, QString root,
                             Configuration configuration, CancellationToken cancel);

/// The kit a reader must use while `selection` is bound: the root, the requested `version` and,
/// when the reader has one, the expected package id must be the selection's, and the cache entry
/// of the version must still hold the selected package. Throws KIVError, or the errors of
/// `cached`. Blocking.
Kit selectedKit(const LocalSelection &selection, const QString &root, const QString &version,
                const std::optional<QString> &expectedPackageID, const Configuration &configuration);

} // namespace PrebuiltPHPDownload
} // namespace kiv
