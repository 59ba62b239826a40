#pragma once

#include <QNetworkProxy>
#include <QSslCertificate>
#include <QString>
#include <QUrl>

#include "core/packages/transfer/NetworkSessionConfiguration.h"
#include "core/packages/trust/PackageSource.h"

namespace kiv {

/// A package host the app is started with in place of the build's own: the one a developer build
/// gets from `kiv-dev-origin`, whose packages are signed with the developer's own key and served
/// on loopback under a certificate authority that nothing but this app trusts.
struct PackageOriginSettings
{
    PackageSource signedPackages; ///< the host's https origin and its raw Ed25519 key
    QNetworkProxy proxy;          ///< the loopback proxy that reaches the host
    QSslCertificate authority;    ///< the only authority the downloads trust
    /// The https origins of the Node.js release list and schedule when the host serves them too;
    /// empty: the build's.
    QUrl nodeDistribution;
    QUrl nodeSchedule;

    /// Reads the JSON file `path` ({"origin", "publicKey", "proxy", "certificateAuthority", and
    /// optionally "nodeDistribution" and "nodeSchedule"}).
    /// Throws KIVError when the file cannot be read, is not a regular file of this user that only
    /// this user can change, or holds anything out of shape (a proxy off loopback, an origin that
    /// is not https, a key that is not 32 bytes, not exactly one certificate).
    static PackageOriginSettings read(const QString &path);
    /// Reads only the origin and key of such a file ({"origin", "publicKey"}), with the same checks.
    static PackageSource readSource(const QString &path);

    /// A network session through `proxy` that trusts `authority` alone; made on the calling
    /// thread, which then shares it with every download.
    NetworkSessionConfiguration session() const;
};

} // namespace kiv
