#include "core/packages/bun/PrebuiltBunDownload.h"

#include <set>

#include <nlohmann/json.hpp>

#include "core/foundation/KIVError.h"
#include "core/packages/transfer/RuntimeHTTPDownload.h"
#include "core/packages/trust/CatalogueFields.h"
#include "core/packages/trust/CatalogueManifest.h"
#include "core/packages/trust/PackageOrigin.h"
#include "core/packages/trust/SignedCatalogue.h"

namespace kiv::PrebuiltBunDownload {

namespace {

const SignedCatalogue::Rules &catalogueRules()
{
    static const SignedCatalogue::Rules rules{
        .largestEnvelope = largestCatalogue,
        .tooLargeMessage = QStringLiteral("Bun catalog exceeds its size limit."),
        .signatureMessage =
            QStringLiteral("KIV's Bun catalog signature could not be verified. Nothing was installed."),
        .incompatibleMessage =
            QStringLiteral("KIV's Bun catalog is expired or incompatible. Check for Updates again."),
        .duplicateMessage = QStringLiteral("Bun catalog contains duplicate identities."),
    };
    return rules;
}

constexpr qsizetype longestSafePath = 511;

} // namespace

bool Configuration::allows(const QUrl &url) const
{
    return PackageOrigin::allows(url, origin,
                                 {.exactPaths = {QStringLiteral("/bun/manifest.json")},
                                  .pathPrefixes = {QStringLiteral("/releases/bun/")}});
}

Manifest verify(const QByteArray &data, const Configuration &configuration, const QDateTime &now,
                bool requireFresh)
{
    // An entry that breaks the rule is reported as invalid even when it also repeats another.
    return CatalogueManifest::verifiedPackages<Manifest>(
        data, configuration.publicKey, now, requireFresh, catalogueRules(),
        CatalogueManifest::DuplicateOrder::ruleFirst,
        [](const Package &package) { return package.version + u'-' + package.architecture; },
        [](const Package &package) { validate(package); });
}

QCoro::Task<Catalog> fetch(Configuration configuration,
                           std::optional<NetworkSessionConfiguration> sessionConfiguration,
                           CancellationToken cancel)
{
    PackageOrigin::requireSigningKey(configuration.publicKey, QStringLiteral("Bun"));
    const QUrl url = PackageOrigin::appending(configuration.origin, QStringLiteral("bun/manifest.json"));
    if (!configuration.allows(url)) {
        throw KIVError(QStringLiteral("Bun downloads must come from the trusted upstream."));
    }
    cancel.throwIfCancelled();
    RuntimeHTTPDownload::Request request{
        .url = url,
        .limit = largestCatalogue,
        .productName = QStringLiteral("Bun"),
        .configuration = std::move(sessionConfiguration),
        .acceptsURL = [configuration](const QUrl &candidate) { return configuration.allows(candidate); },
    };
    QByteArray data = co_await RuntimeHTTPDownload::catalogueEnvelope(std::move(request), cancel);
    Manifest manifest = verify(data, configuration, QDateTime::currentDateTimeUtc(), true);
    co_return Catalog{.manifest = std::move(manifest), .signedData = std::move(data)};
}

bool safePath(QStringView path)
{
    return CatalogueFields::isSafeRelativePath(path, longestSafePath);
}

} // namespace kiv::PrebuiltBunDownload
