#pragma once

#include <cstdint>
#include <vector>

#include <QByteArray>
#include <QString>

namespace kiv {

/// The verified payload of a signed catalogue, the same for every package type: the header every
/// catalogue starts with and its packages in catalogue order. Each road names it for its package
/// (`PrebuiltBunDownload::Manifest`) and gives it its JSON form beside the package's.
template <typename Package> struct SignedManifest
{
    std::int64_t schemaVersion = 0;
    QString generatedAt;
    QString expiresAt;
    std::vector<Package> packages;

    friend bool operator==(const SignedManifest &, const SignedManifest &) = default;
};

/// A verified catalogue together with the envelope exactly as received, so that whoever keeps it
/// (a receipt, a cache entry) stores those bytes and verifies them again when reading them back.
/// It has no JSON form of its own.
template <typename Package> struct SignedCatalog
{
    SignedManifest<Package> manifest;
    QByteArray signedData;
};

} // namespace kiv
