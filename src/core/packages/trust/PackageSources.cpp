#include "core/packages/trust/PackageSources.h"

#include "BuildSettings.h"

namespace kiv {

namespace {

QByteArray signingKey()
{
    const QByteArray keyText = QByteArray(BuildSettings::signingPublicKey);
    if (keyText.size() != 44) {
        return {};
    }
    QByteArray::FromBase64Result decoded = QByteArray::fromBase64Encoding(
        keyText, QByteArray::Base64Encoding | QByteArray::AbortOnBase64DecodingErrors);
    if (!decoded || decoded.decoded.size() != 32) {
        return {};
    }
    return std::move(decoded.decoded);
}

QUrl packageOrigin()
{
    QUrl origin(QString::fromUtf8(BuildSettings::packageOrigin), QUrl::StrictMode);
    if (origin.path().isEmpty()) {
        origin.setPath(QStringLiteral("/"));
    }
    return origin;
}

QUrl httpsOrigin(const char *host)
{
    return QUrl(QStringLiteral("https://") + QString::fromUtf8(host) + u'/');
}

std::set<QString> pinnedDigests(const char *list)
{
    std::set<QString> digests;
    for (const QString &digest : QString::fromLatin1(list).split(u';', Qt::SkipEmptyParts)) {
        digests.insert(digest.trimmed().toLower());
    }
    return digests;
}

} // namespace

PackageSources PackageSources::fromBuildSettings()
{
    return PackageSources{
        .signedPackages = PackageSource{.origin = packageOrigin(), .publicKey = signingKey()},
        .nodeDistribution = httpsOrigin(BuildSettings::nodeDistributionHost),
        .nodeSchedule = httpsOrigin(BuildSettings::nodeScheduleHost),
        .composerDownload = httpsOrigin(BuildSettings::composerDownloadHost),
        .composerSignature = httpsOrigin(BuildSettings::composerSignatureHost),
        .objectStorageClientFeedHost = QString::fromLatin1(BuildSettings::minioClientFeedHost),
        .objectStorageClientDownloadHost = QString::fromLatin1(BuildSettings::minioClientDownloadHost),
        .objectStorageClientDigests = pinnedDigests(BuildSettings::minioClientSHA256),
        .redisExtensionOrigin = httpsOrigin(BuildSettings::redisSourceHost),
        .redisExtensionSHA256 = QString::fromLatin1(BuildSettings::redisSourceSHA256),
        .staticPHPDownloadHost = QString::fromLatin1(BuildSettings::staticPHPDownloadHost),
        .staticPHPStorageHost = QString::fromLatin1(BuildSettings::staticPHPStorageHost),
    };
}

} // namespace kiv
