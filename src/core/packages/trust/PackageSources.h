#pragma once

#include <set>

#include <QString>
#include <QUrl>

#include "core/packages/trust/PackageSource.h"

namespace kiv {

/// Every host KIV downloads packages from and what their downloads are checked by. The program
/// entry reads it once from the build settings and hands it down through the contexts; code
/// below the entries never reads the build settings for it. Tests build their own.
struct PackageSources
{
    PackageSource signedPackages; ///< the signed PHP, Bun and service-engine catalogues
    QUrl nodeDistribution;        ///< https origin of Node.js's release index and archives
    QUrl nodeSchedule;            ///< https origin of Node.js's release schedule
    QUrl composerDownload;        ///< https origin of Composer's version list and installer
    QUrl composerSignature;       ///< https origin of the installer's signature
    QString objectStorageClientFeedHost;
    QString objectStorageClientDownloadHost;
    /// Lower-case hexadecimal SHA-256 digests of the object-storage client builds KIV may run.
    std::set<QString> objectStorageClientDigests;
    QUrl redisExtensionOrigin;     ///< https origin of the Redis extension's source archives
    QString redisExtensionSHA256;  ///< the pinned digest of the one source archive KIV builds
    QString staticPHPDownloadHost; ///< the static-PHP project's download host
    QString staticPHPStorageHost;  ///< the storage host its downloads redirect to

    /// The hosts, key and digests this build was made with. A malformed signing key is left
    /// empty rather than guessed, so every signed download then refuses.
    static PackageSources fromBuildSettings();

    friend bool operator==(const PackageSources &, const PackageSources &) = default;
};

} // namespace kiv
