#include "core/packages/php/PrebuiltPHPDownload.h"

#include <set>

#include <nlohmann/json.hpp>

#include "core/foundation/CancellationError.h"
#include "core/foundation/KIVError.h"
#include "core/packages/transfer/RuntimeHTTPDownload.h"
#include "core/packages/trust/CatalogueManifest.h"
#include "core/packages/trust/PackageOrigin.h"
#include "core/packages/trust/SignedCatalogue.h"
#include "core/software/PHPRuntimeVersion.h"

namespace kiv::PrebuiltPHPDownload {

namespace {

const SignedCatalogue::Rules &catalogueRules()
{
    static const SignedCatalogue::Rules rules{
        .largestEnvelope = largestCatalogue,
        .tooLargeMessage = QStringLiteral("KIV’s PHP catalog exceeds its size limit."),
        .signatureMessage =
            QStringLiteral("KIV’s PHP catalog signature could not be verified. Nothing was installed."),
        .incompatibleMessage =
            QStringLiteral("KIV’s PHP catalog is expired or incompatible. Check for Updates to try again."),
        .duplicateMessage = QStringLiteral("KIV’s PHP catalog contains duplicate packages."),
    };
    return rules;
}

QString catalogueFileName(Channel channel)
{
    return channel == Channel::stable ? QStringLiteral("manifest.json")
                                      : QStringLiteral("manifest-preview.json");
}

} // namespace

bool Configuration::allows(const QUrl &url) const
{
    return PackageOrigin::allows(
        url, origin,
        {.exactPaths = {QStringLiteral("/manifest.json"), QStringLiteral("/manifest-preview.json")},
         .pathPrefixes = {QStringLiteral("/releases/php/")}});
}

Manifest verify(const QByteArray &data, const Configuration &configuration, const QDateTime &now,
                bool requireFresh)
{
    return CatalogueManifest::verifiedPackages<Manifest>(
        data, configuration.publicKey, now, requireFresh, catalogueRules(),
        CatalogueManifest::DuplicateOrder::duplicateFirst,
        [](const Package &package) { return package.phpVersion + u'-' + package.architecture; },
        [](const Package &package) { validate(package); });
}

QCoro::Task<Catalog> fetch(Channel channel, Configuration configuration,
                           std::optional<NetworkSessionConfiguration> sessionConfiguration,
                           std::optional<LocalSelection> localSelection, CancellationToken cancel)
{
    if (localSelection) {
        throw KIVError(QStringLiteral("A local PHP update cannot fetch the online catalog."));
    }
    PackageOrigin::requireSigningKey(configuration.publicKey, QStringLiteral("PHP"));
    RuntimeHTTPDownload::Request request{
        .url = PackageOrigin::appending(configuration.origin, catalogueFileName(channel)),
        .limit = largestCatalogue,
        .productName = QStringLiteral("PHP"),
        .configuration = std::move(sessionConfiguration),
        .acceptsURL = [configuration](const QUrl &url) { return configuration.allows(url); },
    };
    QByteArray data = co_await RuntimeHTTPDownload::catalogueEnvelope(std::move(request), cancel);
    Manifest manifest = verify(data, configuration, QDateTime::currentDateTimeUtc(), true);
    const bool wantsStable = channel == Channel::stable;
    for (const Package &package : manifest.packages) {
        // Every entry parses: the package rule requires it.
        if (PHPRuntimeVersion::parse(package.phpVersion)->isPrerelease() == wantsStable) {
            throw KIVError(QStringLiteral("KIV's PHP catalog contains a release from the wrong channel."));
        }
    }
    co_return Catalog{.manifest = std::move(manifest), .signedData = std::move(data)};
}

Package select(const QString &version, const Catalog &catalog, const HostPlatform &host)
{
    for (const Package &package : catalog.manifest.packages) {
        if (package.phpVersion == version && compatible(package, host)) {
            return package;
        }
    }
    throw KIVError(
        QStringLiteral("A prebuilt PHP %1 package is not available for this computer yet. Choose a "
                       "version offered in PHP Downloads.")
            .arg(version));
}

} // namespace kiv::PrebuiltPHPDownload
