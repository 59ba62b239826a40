#pragma once

#include <optional>

#include <QByteArray>
#include <QDateTime>
#include <QUrl>

#include <qcoro/qcorotask.h>

#include "core/foundation/CancellationToken.h"
#include "core/packages/services/PrebuiltServicePackage.h"
#include "core/packages/transfer/NetworkSessionConfiguration.h"
#include "platform/host/HostPlatform.h"

namespace kiv {

/// The signed service-engine catalogue "services-manifest.json": where it and its archives may
/// come from, its verification, its fetch and the choice of a package for a requested kind and
/// version. Installing and finding installed packages is in PrebuiltServiceInstallation.h.
namespace PrebuiltServiceDownload {

/// Where the catalogue and archives may come from and the key that signs them: the caller's
/// package source (`PackageSource::as`), the same host and key as the PHP catalogue's.
struct Configuration
{
    QUrl origin;          ///< https root URL of the package host
    QByteArray publicKey; ///< raw 32-byte Ed25519 key

    /// Whether `url` may be fetched: https on the origin's host and the default port, nothing but
    /// a clean path, and only "/services-manifest.json" or a path under "/releases/services/".
    bool allows(const QUrl &url) const;

    friend bool operator==(const Configuration &, const Configuration &) = default;
};

/// The largest catalogue envelope accepted, in bytes.
inline constexpr std::int64_t largestCatalogue = 48'000'000;

/// Verifies envelope bytes exactly as received or stored and returns the manifest with its
/// packages in catalogue order. A fresh download passes `requireFresh` true; a stored copy (an
/// install receipt) passes false, so an installed package stays usable after its catalogue
/// expired, but never once its bytes were altered. Throws KIVError, or the JSON reader's error
/// for an envelope or manifest that cannot be read. Thread-safe.
Manifest verify(const QByteArray &data, const Configuration &configuration, const QDateTime &now,
                bool requireFresh);

/// Downloads and verifies the catalogue (one attempt). Network and cancellation failures pass
/// through; refusals and statuses become sentences about the service catalogue.
QCoro::Task<Catalog> fetch(Configuration configuration,
                           std::optional<NetworkSessionConfiguration> sessionConfiguration,
                           CancellationToken cancel);

/// Whether `package` answers a request for `kind` and `version` (an exact version, its release
/// line or one of its aliases such as "Default") on `host`, and, with `minimumRelease`, lies on
/// that release's line at or above it.
bool matchesRequest(const Package &package, ServiceKind kind, const QString &version,
                    const std::optional<QString> &minimumRelease, const HostPlatform &host);

/// The highest version among the catalogue's packages that match the request, the one listed
/// first among equal versions. Throws KIVError naming the kind and the request when there is none.
Package select(ServiceKind kind, const QString &version, const std::optional<QString> &minimumRelease,
               const Catalog &catalog, const HostPlatform &host = HostPlatform::current());

} // namespace PrebuiltServiceDownload
} // namespace kiv
