#pragma once

#include <optional>

#include <QByteArray>
#include <QDateTime>
#include <QUrl>

#include <qcoro/qcorotask.h>

#include "core/foundation/CancellationToken.h"
#include "core/packages/NetworkSessionConfiguration.h"
#include "core/packages/PrebuiltPHPPackage.h"
#include "core/packages/SignedEnvelope.h"
#include "platform/host/HostPlatform.h"

namespace kiv {

/// The signed PHP catalogue: where it and its archives may come from, its verification, the
/// fetch of one channel and the choice of a package for this machine.
namespace PrebuiltPHPDownload {

using Envelope = SignedEnvelope;

/// Where signed catalogues and archives may come from and the key that signs them. Production
/// code passes `production()`; tests inject their own origin and key.
struct Configuration
{
    QUrl origin;          ///< https root URL of the package host
    QByteArray publicKey; ///< raw 32-byte Ed25519 key

    /// The build's package host and signing key, read once. A build without a usable key refuses
    /// every download (see PackageOrigin::requireSigningKey).
    static const Configuration &production();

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

/// Downloads and verifies the catalogue of `channel` and checks that it lists only releases of
/// that channel.
QCoro::Task<Catalog> fetch(Channel channel, Configuration configuration,
                           std::optional<NetworkSessionConfiguration> sessionConfiguration,
                           CancellationToken cancel);

/// The package of exactly `version` (as text) that `host` can run. Throws KIVError when there
/// is none.
Package select(const QString &version, const Catalog &catalog,
               const HostPlatform &host = HostPlatform::current());

} // namespace PrebuiltPHPDownload
} // namespace kiv
