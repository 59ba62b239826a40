#pragma once

#include <QByteArray>
#include <QUrl>

namespace kiv {

/// Where signed catalogues and archives come from and the key that signs them, shared by every
/// package road: one package host, one signing key.
struct PackageSource
{
    QUrl origin;          ///< https root URL of the package host
    QByteArray publicKey; ///< raw 32-byte Ed25519 key; empty when the build carries no usable key

    /// This source as a road's own configuration record (origin, then public key).
    template <typename Configuration> Configuration as() const
    {
        return Configuration{.origin = origin, .publicKey = publicKey};
    }

    friend bool operator==(const PackageSource &, const PackageSource &) = default;
};

} // namespace kiv
