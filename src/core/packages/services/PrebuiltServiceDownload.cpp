#include "core/packages/services/PrebuiltServiceDownload.h"

#include <algorithm>
#include <set>

#include <nlohmann/json.hpp>

#include "core/foundation/KIVError.h"
#include "core/packages/transfer/HTTPStatusError.h"
#include "core/packages/transfer/RuntimeHTTPDownload.h"
#include "core/packages/trust/CatalogueManifest.h"
#include "core/packages/trust/PackageOrigin.h"
#include "core/packages/trust/SignedCatalogue.h"

namespace kiv::PrebuiltServiceDownload {

namespace {

const SignedCatalogue::Rules &catalogueRules()
{
    static const SignedCatalogue::Rules rules{
        .largestEnvelope = largestCatalogue,
        .largestPayload = 32'000'000,
        .tooLargeMessage = QStringLiteral("The KIV service catalog exceeds its size limit."),
        .signatureMessage =
            QStringLiteral("The KIV service catalog signature could not be verified. Nothing was installed."),
        .incompatibleMessage =
            QStringLiteral("The KIV service catalog is expired or incompatible. Try the download again."),
        .duplicateMessage = QStringLiteral("The KIV service catalog contains duplicate packages."),
    };
    return rules;
}

/// The download's refusals, written for the service catalogue.
RuntimeHTTPDownload::Sentences serviceCatalogueSentences()
{
    return RuntimeHTTPDownload::Sentences{
        .refusedOrigin = QStringLiteral("Service catalogs must come from the trusted upstream."),
        .invalidLimit = QStringLiteral("The service catalog size limit is invalid."),
        .tooLarge = QStringLiteral("The service catalog exceeds its size limit."),
        .unexpectedResponse = QStringLiteral(
            "The service catalog server returned an unexpected response. Try the download again."),
    };
}

} // namespace

bool Configuration::allows(const QUrl &url) const
{
    return PackageOrigin::allows(url, origin,
                                 {.exactPaths = {QStringLiteral("/services-manifest.json")},
                                  .pathPrefixes = {QStringLiteral("/releases/services/")}});
}

Manifest verify(const QByteArray &data, const Configuration &configuration, const QDateTime &now,
                bool requireFresh)
{
    return CatalogueManifest::verifiedPackages<Manifest>(
        data, configuration.publicKey, now, requireFresh, catalogueRules(),
        CatalogueManifest::DuplicateOrder::duplicateFirst,
        [](const Package &package) {
            return rawValue(package.kind) + u'/' + package.version + u'/' + package.architecture;
        },
        [](const Package &package) { validate(package); });
}

QCoro::Task<Catalog> fetch(Configuration configuration,
                           std::optional<NetworkSessionConfiguration> sessionConfiguration,
                           CancellationToken cancel)
{
    PackageOrigin::requireSigningKey(configuration.publicKey, QStringLiteral("service engines"));
    RuntimeHTTPDownload::Request request{
        .url = PackageOrigin::appending(configuration.origin, QStringLiteral("services-manifest.json")),
        .limit = largestCatalogue,
        .productName = QStringLiteral("PHP"),
        .sentences = serviceCatalogueSentences(),
        .configuration = std::move(sessionConfiguration),
        .acceptsURL = [configuration](const QUrl &url) { return configuration.allows(url); },
    };
    QByteArray data;
    try {
        data = co_await RuntimeHTTPDownload::catalogueEnvelope(std::move(request), cancel);
    } catch (const HTTPStatusError &status) {
        throw KIVError(
            QStringLiteral("The KIV service catalog at %1 returned HTTP %2. Try the download again.")
                .arg(status.host())
                .arg(status.statusCode()));
    }
    Manifest manifest = verify(data, configuration, QDateTime::currentDateTimeUtc(), true);
    co_return Catalog{.manifest = std::move(manifest), .signedData = std::move(data)};
}

bool matchesRequest(const Package &package, ServiceKind kind, const QString &version,
                    const std::optional<QString> &minimumRelease, const HostPlatform &host)
{
    if (package.kind != kind || !compatible(package, host)) {
        return false;
    }
    if (!package.aliases.contains(version) && package.compatibilityLine != version &&
        package.version != version) {
        return false;
    }
    if (!minimumRelease) {
        return true;
    }
    // A minimum release confines the choice to its own line; one without a line matches nothing.
    try {
        if (compatibilityLine(*minimumRelease, kind) != package.compatibilityLine) {
            return false;
        }
    } catch (const KIVError &) {
        return false;
    }
    return compareVersions(package.version, *minimumRelease) >= 0;
}

Package select(ServiceKind kind, const QString &version, const std::optional<QString> &minimumRelease,
               const Catalog &catalog, const HostPlatform &host)
{
    std::vector<const Package *> kept;
    for (const Package &package : catalog.manifest.packages) {
        if (matchesRequest(package, kind, version, minimumRelease, host)) {
            kept.push_back(&package);
        }
    }
    std::stable_sort(kept.begin(), kept.end(), [](const Package *first, const Package *second) {
        return compareVersions(first->version, second->version) > 0;
    });
    if (kept.empty()) {
        throw KIVError(QStringLiteral("A signed KIV %1 %2 package is not available for this computer yet. "
                                      "Existing services and data are unchanged.")
                           .arg(title(kind), minimumRelease.value_or(version)));
    }
    return *kept.front();
}

} // namespace kiv::PrebuiltServiceDownload
