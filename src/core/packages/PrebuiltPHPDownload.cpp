#include "core/packages/PrebuiltPHPDownload.h"

#include <set>

#include <nlohmann/json.hpp>

#include "BuildSettings.h"
#include "core/foundation/CancellationError.h"
#include "core/foundation/KIVError.h"
#include "core/packages/CatalogueManifest.h"
#include "core/packages/PackageOrigin.h"
#include "core/packages/RuntimeHTTPDownload.h"
#include "core/packages/SignedCatalogue.h"
#include "core/runtimes/PHPRuntimeVersion.h"

namespace kiv::PrebuiltPHPDownload {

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
        .tooLargeMessage = QStringLiteral("KIV’s PHP catalog exceeds its size limit."),
        .signatureMessage =
            QStringLiteral("KIV’s PHP catalog signature could not be verified. Nothing was installed."),
        .incompatibleMessage =
            QStringLiteral("KIV’s PHP catalog is expired or incompatible. Check for Updates to try again."),
        .duplicateMessage = QStringLiteral("KIV’s PHP catalog contains duplicate packages."),
    };
    return rules;
}

Configuration readProductionConfiguration()
{
    // A malformed key leaves the key empty rather than guessing: every download then refuses.
    const QByteArray keyText = QByteArray(BuildSettings::signingPublicKey);
    QByteArray key;
    if (keyText.size() == 44) {
        QByteArray::FromBase64Result decoded = QByteArray::fromBase64Encoding(
            keyText, QByteArray::Base64Encoding | QByteArray::AbortOnBase64DecodingErrors);
        if (decoded && decoded.decoded.size() == 32) {
            key = std::move(decoded.decoded);
        }
    }
    QUrl origin(QString::fromUtf8(BuildSettings::packageOrigin), QUrl::StrictMode);
    if (origin.path().isEmpty()) {
        origin.setPath(QStringLiteral("/"));
    }
    return Configuration{.origin = origin, .publicKey = key};
}

QString catalogueFileName(Channel channel)
{
    return channel == Channel::stable ? QStringLiteral("manifest.json")
                                      : QStringLiteral("manifest-preview.json");
}

} // namespace

const Configuration &Configuration::production()
{
    static const Configuration configuration = readProductionConfiguration();
    return configuration;
}

bool Configuration::allows(const QUrl &url) const
{
    static const PackageOrigin::AllowedPaths paths{
        .exactPaths = {QStringLiteral("/manifest.json"), QStringLiteral("/manifest-preview.json")},
        .pathPrefixes = {QStringLiteral("/releases/php/")},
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
        // A repeated package is reported as a duplicate even when it also breaks the rule.
        if (!ids.insert(package.id).second ||
            !builds.insert(package.phpVersion + u'-' + package.architecture).second) {
            throw KIVError(rules.duplicateMessage);
        }
        validate(package);
    }
    return manifest;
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
