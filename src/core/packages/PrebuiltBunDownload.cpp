#include "core/packages/PrebuiltBunDownload.h"

#include <set>

#include <nlohmann/json.hpp>

#include "core/foundation/KIVError.h"
#include "core/packages/CatalogueManifest.h"
#include "core/packages/PackageOrigin.h"
#include "core/packages/PrebuiltPHPDownload.h"
#include "core/packages/RuntimeHTTPDownload.h"
#include "core/packages/SignedCatalogue.h"

namespace kiv::PrebuiltBunDownload {

namespace {

const SignedCatalogue::Rules &catalogueRules()
{
    static const SignedCatalogue::Rules rules{
        .largestEnvelope = largestCatalogue,
        .largestPayload = 2'000'000,
        .schemaVersion = 1,
        .largestPackageCount = 256,
        .longestValidity = 31'968'000,
        .clockSkew = 300,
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

bool isForbiddenCharacter(char32_t character)
{
    switch (character) {
    case U'\\':
    case U'%':
    case U':':
    case U'?':
    case U'#':
    case U'\u0085': // next line
    case U'\u2028': // line separator
    case U'\u2029': // paragraph separator
        return true;
    default:
        return character < 0x20; // control characters, line feed and carriage return among them
    }
}

} // namespace

const Configuration &Configuration::production()
{
    static const Configuration configuration{
        .origin = PrebuiltPHPDownload::Configuration::production().origin,
        .publicKey = PrebuiltPHPDownload::Configuration::production().publicKey,
    };
    return configuration;
}

bool Configuration::allows(const QUrl &url) const
{
    static const PackageOrigin::AllowedPaths paths{
        .exactPaths = {QStringLiteral("/bun/manifest.json")},
        .pathPrefixes = {QStringLiteral("/releases/bun/")},
    };
    return PackageOrigin::allows(url, origin, paths);
}

Manifest verify(const QByteArray &data, const Configuration &configuration, const QDateTime &now,
                bool requireFresh)
{
    const SignedCatalogue::Rules &rules = catalogueRules();
    const Manifest manifest =
        CatalogueManifest::verified<Manifest>(data, configuration.publicKey, now, requireFresh, rules);
    std::set<QString> ids;
    std::set<QString> builds;
    for (const Package &package : manifest.packages) {
        // An entry that breaks the rule is reported as invalid even when it also repeats another.
        validate(package);
        if (!ids.insert(package.id).second ||
            !builds.insert(package.version + u'-' + package.architecture).second) {
            throw KIVError(rules.duplicateMessage);
        }
    }
    return manifest;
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
    QByteArray data;
    try {
        data = co_await RuntimeHTTPDownload::singleAttempt(std::move(request), cancel);
    } catch (...) {
        // A failure while the task is being cancelled is the cancellation.
        cancel.throwIfCancelled();
        throw;
    }
    cancel.throwIfCancelled();
    Manifest manifest = verify(data, configuration, QDateTime::currentDateTimeUtc(), true);
    co_return Catalog{.manifest = std::move(manifest), .signedData = std::move(data)};
}

bool safePath(QStringView path)
{
    if (path.isEmpty() || path.toUtf8().size() > longestSafePath || path.startsWith(QLatin1Char('/'))) {
        return false;
    }
    for (const char32_t character : path.toUcs4()) {
        if (isForbiddenCharacter(character)) {
            return false;
        }
    }
    for (QStringView piece : path.split(QLatin1Char('/'))) {
        if (piece.isEmpty() || piece == QLatin1String(".") || piece == QLatin1String("..")) {
            return false;
        }
    }
    return true;
}

} // namespace kiv::PrebuiltBunDownload
