#include "core/packages/php/PrebuiltPHPDownload.h"

#include <functional>

#include <QTemporaryDir>

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include "core/foundation/KIVError.h"
#include "core/foundation/SyncWait.h"
#include "core/packages/transfer/HTTPStatusError.h"
#include "core/packages/trust/PackageOrigin.h"
#include "core/packages/trust/PackageSources.h"
#include "package-kit/LoopbackPackageOrigin.h"
#include "package-kit/PHPCatalogueFixture.h"
#include "package-kit/TestSigningKey.h"
#include "support/EventWait.h"
#include "support/TestEnvironment.h"

namespace kiv {
namespace {
// The names of the namespace used below stay inside this file.
namespace PrebuiltPHPDownloadTests {

using namespace PrebuiltPHPDownload;
namespace Catalogue = test::PHPCatalogueFixture;

const QString signatureMessage =
    QStringLiteral("KIV’s PHP catalog signature could not be verified. Nothing was installed.");
const QString incompatibleMessage =
    QStringLiteral("KIV’s PHP catalog is expired or incompatible. Check for Updates to try again.");
const QString duplicateMessage = QStringLiteral("KIV’s PHP catalog contains duplicate packages.");
const QString tooLargeMessage = QStringLiteral("KIV’s PHP catalog exceeds its size limit.");

/// How an operation ended: "ok", the KIVError's or HTTPStatusError's sentence, or "json error".
using test::outcome;

class SignedPHPCatalogue : public testing::Test
{
protected:
    Configuration configuration() const
    {
        return Configuration{.origin = QUrl(QStringLiteral("https://packages.kiv.test/")),
                             .publicKey = m_key.publicKey()};
    }
    QString verifying(const QByteArray &envelope, bool requireFresh = true,
                      const QDateTime &now = QDateTime::currentDateTimeUtc()) const
    {
        return outcome([&] { (void)verify(envelope, configuration(), now, requireFresh); });
    }
    QString verifyingManifest(const Manifest &manifest, bool requireFresh = true,
                              const QDateTime &now = QDateTime::currentDateTimeUtc()) const
    {
        return verifying(m_key.envelope(Catalogue::payload(manifest)), requireFresh, now);
    }
    static Manifest twoPackages()
    {
        return Catalogue::manifest(
            {Catalogue::package(QStringLiteral("8.4.12")), Catalogue::package(QStringLiteral("8.3.20"))});
    }

    test::TestSigningKey m_key;
};

TEST_F(SignedPHPCatalogue, VerifiesAndReturnsTheManifestUnchanged)
{
    const Manifest manifest = twoPackages();
    const QByteArray envelope = m_key.envelope(Catalogue::payload(manifest));
    EXPECT_EQ(verify(envelope, configuration(), QDateTime::currentDateTimeUtc(), true), manifest);
}

TEST_F(SignedPHPCatalogue, RefusesWhatTheKeyDidNotSign)
{
    const QByteArray payload = Catalogue::payload(twoPackages());
    QByteArray flipped = payload;
    flipped[flipped.size() / 2] = static_cast<char>(flipped[flipped.size() / 2] ^ 0x01);
    const QByteArray reserialised =
        QByteArray::fromStdString(nlohmann::json::parse(payload.toStdString()).dump(1));
    const QByteArray signature = m_key.sign(payload);
    test::TestSigningKey otherKey;

    EXPECT_EQ(verifying(test::TestSigningKey::envelope(flipped, signature)), signatureMessage);
    EXPECT_EQ(verifying(test::TestSigningKey::envelope(reserialised, signature)), signatureMessage);
    EXPECT_EQ(verifying(otherKey.envelope(payload)), signatureMessage);
    EXPECT_EQ(verifying(test::TestSigningKey::envelope(payload, signature.left(63))), signatureMessage);
    EXPECT_EQ(verifying(test::TestSigningKey::envelope(payload, signature + 'x')), signatureMessage);

    Configuration shortKey = configuration();
    shortKey.publicKey.chop(1);
    EXPECT_EQ(outcome([&] {
                  (void)verify(m_key.envelope(payload), shortKey, QDateTime::currentDateTimeUtc(), true);
              }),
              signatureMessage);
}

TEST_F(SignedPHPCatalogue, AppliesTheSizeLimitsFirst)
{
    const QByteArray payload = Catalogue::payload(twoPackages());
    // JSON allows trailing white space, so padding reaches any size without changing the content.
    const QByteArray envelope = m_key.envelope(payload);
    const QByteArray atLimit = envelope + QByteArray(largestCatalogue - envelope.size(), ' ');
    EXPECT_EQ(verifying(atLimit), QStringLiteral("ok"));
    EXPECT_EQ(verifying(atLimit + ' '), tooLargeMessage);
    EXPECT_EQ(verifying(QByteArray(largestCatalogue + 1, '{')), tooLargeMessage); // never parsed

    const QByteArray payloadAtLimit = payload + QByteArray(2'000'000 - payload.size(), ' ');
    EXPECT_EQ(verifying(m_key.envelope(payloadAtLimit)), QStringLiteral("ok"));
    EXPECT_EQ(verifying(m_key.envelope(payloadAtLimit + ' ')), signatureMessage);
}

TEST_F(SignedPHPCatalogue, PassesReaderErrorsThrough)
{
    const QByteArray signature = m_key.sign("x");
    EXPECT_EQ(verifying("not json"), QStringLiteral("json error"));
    EXPECT_EQ(verifying(R"({"payload":"eA=="})"), QStringLiteral("json error"));
    EXPECT_EQ(verifying("{\"payload\":\"eA\",\"signature\":\"" + signature.toBase64() + "\"}"),
              QStringLiteral("json error"));
    EXPECT_EQ(verifying("{\"payload\":\"e*==\",\"signature\":\"" + signature.toBase64() + "\"}"),
              QStringLiteral("json error"));
    nlohmann::json incomplete = twoPackages();
    incomplete.erase("expiresAt");
    EXPECT_EQ(verifying(m_key.envelope(QByteArray::fromStdString(incomplete.dump()))),
              QStringLiteral("json error"));
}

TEST_F(SignedPHPCatalogue, ChecksTheHeader)
{
    const QDateTime now = QDateTime::fromString(QStringLiteral("2026-03-01T12:00:00Z"), Qt::ISODate);
    const auto at = [](const char *text) { return QString::fromUtf8(text); };
    struct Case
    {
        const char *label;
        std::function<void(Manifest &)> change;
        bool requireFresh;
        QString expected;
    };
    const QString ok = QStringLiteral("ok");
    const Case cases[] = {
        {"fresh", [](Manifest &) {}, true, ok},
        {"schema 2", [](Manifest &m) { m.schemaVersion = 2; }, true, incompatibleMessage},
        {"no packages", [](Manifest &m) { m.packages.clear(); }, true, incompatibleMessage},
        {"257 packages", [](Manifest &m) { m.packages.resize(257, m.packages.front()); }, true,
         incompatibleMessage},
        {"fractional seconds", [&](Manifest &m) { m.generatedAt = at("2026-03-01T11:00:00.5Z"); }, true,
         incompatibleMessage},
        {"numeric offset", [&](Manifest &m) { m.generatedAt = at("2026-03-01T13:00:00+02:00"); }, true, ok},
        {"not a date", [&](Manifest &m) { m.expiresAt = at("next week"); }, true, incompatibleMessage},
        {"impossible date", [&](Manifest &m) { m.expiresAt = at("2026-02-30T00:00:00Z"); }, true,
         incompatibleMessage},
        {"expires when generated", [&](Manifest &m) { m.expiresAt = m.generatedAt; }, true,
         incompatibleMessage},
        {"370 days",
         [&](Manifest &m) {
             m.generatedAt = at("2026-02-01T00:00:00Z");
             m.expiresAt = at("2027-02-06T00:00:00Z");
         },
         true, ok},
        {"370 days and a second",
         [&](Manifest &m) {
             m.generatedAt = at("2026-02-01T00:00:00Z");
             m.expiresAt = at("2027-02-06T00:00:01Z");
         },
         true, incompatibleMessage},
        {"generated 300 s ahead", [&](Manifest &m) { m.generatedAt = at("2026-03-01T12:05:00Z"); }, true, ok},
        {"generated 301 s ahead", [&](Manifest &m) { m.generatedAt = at("2026-03-01T12:05:01Z"); }, true,
         incompatibleMessage},
        {"expires now", [&](Manifest &m) { m.expiresAt = at("2026-03-01T12:00:00Z"); }, true,
         incompatibleMessage},
        {"expired long ago, stored copy",
         [&](Manifest &m) {
             m.generatedAt = at("2020-01-01T00:00:00Z");
             m.expiresAt = at("2020-02-01T00:00:00Z");
         },
         false, ok},
        {"expired long ago, download",
         [&](Manifest &m) {
             m.generatedAt = at("2020-01-01T00:00:00Z");
             m.expiresAt = at("2020-02-01T00:00:00Z");
         },
         true, incompatibleMessage},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        Manifest manifest =
            Catalogue::manifest({Catalogue::package(QStringLiteral("8.4.12"))}, now.addSecs(-3600), 86400);
        c.change(manifest);
        EXPECT_EQ(verifyingManifest(manifest, c.requireFresh, now), c.expected);
    }
}

TEST_F(SignedPHPCatalogue, RefusesDuplicates)
{
    Package first = Catalogue::package(QStringLiteral("8.4.12"), QStringLiteral("x86_64"));
    Package sameId = Catalogue::package(QStringLiteral("8.3.20"), QStringLiteral("x86_64"));
    sameId.id = first.id;
    Package sameBuild = first;
    sameBuild.id = QStringLiteral("another-id");
    const Package otherArchitecture = Catalogue::package(QStringLiteral("8.4.12"), QStringLiteral("arm64"));
    Package invalid = Catalogue::package(QStringLiteral("8.3.20"), QStringLiteral("x86_64"));
    invalid.recipe = 3;
    Package invalidDuplicate = first;
    invalidDuplicate.recipe = 3;

    EXPECT_EQ(verifyingManifest(Catalogue::manifest({first, sameId})), duplicateMessage);
    EXPECT_EQ(verifyingManifest(Catalogue::manifest({first, sameBuild})), duplicateMessage);
    EXPECT_EQ(verifyingManifest(Catalogue::manifest({first, otherArchitecture})), QStringLiteral("ok"));
    EXPECT_EQ(verifyingManifest(Catalogue::manifest({first, invalidDuplicate})), duplicateMessage);
    EXPECT_EQ(verifyingManifest(Catalogue::manifest({invalid, first, first})),
              QStringLiteral("KIV’s PHP catalog contains an invalid or unsupported package."));
}

TEST(PrebuiltPHPDownloadConfiguration, AllowsOnlyTheCatalogueOnItsOrigin)
{
    const Configuration configuration{.origin = QUrl(QStringLiteral("https://packages.kiv.test/"))};
    struct Case
    {
        const char *url;
        bool allowed;
    };
    const Case cases[] = {
        {"https://packages.kiv.test/manifest.json", true},
        {"https://packages.kiv.test:443/manifest.json", true},
        {"https://packages.kiv.test/manifest-preview.json", true},
        {"https://packages.kiv.test/releases/php/php-8.4.12.tar.gz", true},
        {"https://packages.kiv.test:8443/manifest.json", false},
        {"http://packages.kiv.test/manifest.json", false},
        {"https://packages.kiv.test/manifest.json?x=1", false},
        {"https://packages.kiv.test/manifest.json#top", false},
        {"https://elsewhere.kiv.test/manifest.json", false},
        {"https://user@packages.kiv.test/manifest.json", false},
        {"https://packages.kiv.test/releases/php/%2e%2e/x.tar.gz", false},
        {"https://packages.kiv.test/releases/php/a%2Fb.tar.gz", false},
        {"https://packages.kiv.test/releases/php/../services/x", false},
        {"https://packages.kiv.test/releases/php/a\\b", false},
        {"https://packages.kiv.test/releases/services/x.tar.gz", false},
        {"https://packages.kiv.test/manifest.json/", false},
        {"//packages.kiv.test/manifest.json", false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.url);
        EXPECT_EQ(configuration.allows(QUrl(QString::fromUtf8(c.url))), c.allowed);
    }
}

TEST(PrebuiltPHPDownloadSelect, PicksTheExactVersionForThisMachine)
{
    const HostPlatform host{.os = "linux", .architecture = "x86_64", .osVersion = "2.36"};
    Package newer = Catalogue::package(QStringLiteral("8.4.12"), QStringLiteral("x86_64"));
    newer.minimumMacOS = QStringLiteral("2.40");
    newer.id = QStringLiteral("needs-newer-system");
    const Catalog catalog{.manifest = Catalogue::manifest({
                              Catalogue::package(QStringLiteral("8.4.1"), QStringLiteral("arm64")),
                              Catalogue::package(QStringLiteral("8.4.1"), QStringLiteral("x86_64")),
                              newer,
                          })};
    EXPECT_EQ(select(QStringLiteral("8.4.1"), catalog, host).id, QStringLiteral("php-8.4.1-x86_64"));
    const auto unavailable = [](const char *version) {
        return QStringLiteral(
                   "A prebuilt PHP %1 package is not available for this computer yet. Choose a version "
                   "offered in PHP Downloads.")
            .arg(QString::fromUtf8(version));
    };
    EXPECT_EQ(outcome([&] { (void)select(QStringLiteral("8.4"), catalog, host); }), unavailable("8.4"));
    EXPECT_EQ(outcome([&] { (void)select(QStringLiteral("8.4.12"), catalog, host); }), unavailable("8.4.12"));
    const HostPlatform arm{.os = "linux", .architecture = "arm64", .osVersion = "2.36"};
    EXPECT_EQ(select(QStringLiteral("8.4.1"), catalog, arm).id, QStringLiteral("php-8.4.1-arm64"));
}

/// The whole road against the loopback package host: fetch, verify, select.
class PHPCatalogueFetch : public testing::Test
{
protected:
    PHPCatalogueFetch()
        : m_origin(m_folder.path())
    {}

    Configuration configuration() const
    {
        return Configuration{.origin = m_origin.origin(), .publicKey = m_key.publicKey()};
    }
    void publish(const Manifest &manifest, const QString &file = QStringLiteral("manifest.json"))
    {
        m_origin.publish(file, m_key.envelope(Catalogue::payload(manifest)));
    }
    Catalog fetchNow(Channel channel = Channel::stable,
                     std::optional<Configuration> configuration = std::nullopt)
    {
        return syncWait(fetch(channel, configuration.value_or(this->configuration()),
                              m_origin.sessionConfiguration(), std::nullopt, CancellationToken()));
    }
    QString fetching(Channel channel = Channel::stable,
                     std::optional<Configuration> configuration = std::nullopt)
    {
        return outcome([&] { (void)fetchNow(channel, configuration); });
    }

    QTemporaryDir m_folder;
    test::TestSigningKey m_key;
    test::LoopbackPackageOrigin m_origin;
};

TEST_F(PHPCatalogueFetch, FetchesVerifiesAndSelects)
{
    const QString version = QStringLiteral("8.4.12");
    publish(Catalogue::manifest({Catalogue::package(version), Catalogue::package(QStringLiteral("8.3.20"))}));
    const Catalog catalog = fetchNow();
    EXPECT_EQ(catalog.signedData, m_key.envelope(Catalogue::payload(catalog.manifest)));
    EXPECT_EQ(catalog.manifest.packages.size(), 2u);
    EXPECT_EQ(select(version, catalog).phpVersion, version);
    EXPECT_EQ(m_origin.requestCount(QStringLiteral("/manifest.json")), 1);

    publish(Catalogue::manifest({Catalogue::package(QStringLiteral("8.5.0RC1"))}),
            QStringLiteral("manifest-preview.json"));
    EXPECT_EQ(select(QStringLiteral("8.5.0RC1"), fetchNow(Channel::preview)).id,
              Catalogue::package(QStringLiteral("8.5.0RC1")).id);
}

TEST_F(PHPCatalogueFetch, RefusesTamperedStaleAndDuplicateCatalogues)
{
    const Manifest manifest = Catalogue::manifest({Catalogue::package(QStringLiteral("8.4.12"))});
    QByteArray payload = Catalogue::payload(manifest);
    const QByteArray signature = m_key.sign(payload);
    payload[payload.size() - 3] = static_cast<char>(payload[payload.size() - 3] ^ 0x20);
    m_origin.publish(QStringLiteral("manifest.json"), test::TestSigningKey::envelope(payload, signature));
    EXPECT_EQ(fetching(), signatureMessage);

    test::TestSigningKey otherKey;
    m_origin.publish(QStringLiteral("manifest.json"), otherKey.envelope(Catalogue::payload(manifest)));
    EXPECT_EQ(fetching(), signatureMessage);

    const QDateTime now = QDateTime::currentDateTimeUtc();
    publish(
        Catalogue::manifest({Catalogue::package(QStringLiteral("8.4.12"))}, now.addDays(-40), 30 * 86400));
    EXPECT_EQ(fetching(), incompatibleMessage);
    publish(
        Catalogue::manifest({Catalogue::package(QStringLiteral("8.4.12"))}, now.addSecs(3600), 30 * 86400));
    EXPECT_EQ(fetching(), incompatibleMessage);

    Package duplicate = Catalogue::package(QStringLiteral("8.4.12"));
    duplicate.id = QStringLiteral("the-same-build-again");
    publish(Catalogue::manifest({Catalogue::package(QStringLiteral("8.4.12")), duplicate}));
    EXPECT_EQ(fetching(), duplicateMessage);
}

TEST_F(PHPCatalogueFetch, RefusesReleasesOfTheOtherChannel)
{
    const QString wrongChannel =
        QStringLiteral("KIV's PHP catalog contains a release from the wrong channel.");
    publish(Catalogue::manifest(
        {Catalogue::package(QStringLiteral("8.4.12")), Catalogue::package(QStringLiteral("8.5.0RC1"))}));
    EXPECT_EQ(fetching(Channel::stable), wrongChannel);
    publish(Catalogue::manifest({Catalogue::package(QStringLiteral("8.5.0RC1")),
                                 Catalogue::package(QStringLiteral("8.4.12"))}),
            QStringLiteral("manifest-preview.json"));
    EXPECT_EQ(fetching(Channel::preview), wrongChannel);
}

TEST_F(PHPCatalogueFetch, DoesNotFollowARedirectToAnotherHost)
{
    publish(Catalogue::manifest({Catalogue::package(QStringLiteral("8.4.12"))}));
    m_origin.setFault(QStringLiteral("/manifest.json"),
                      {.redirectTo = m_origin.url(QStringLiteral("/manifest.json"),
                                                  test::LoopbackPackageOrigin::otherHost)});
    EXPECT_EQ(fetching(),
              QStringLiteral("The PHP download server at packages.kiv.test returned HTTP 302. Try Check "
                             "for Updates again."));
    EXPECT_EQ(m_origin.requestCount(QStringLiteral("/manifest.json"), test::LoopbackPackageOrigin::otherHost),
              0);

    // A redirect that stays on the trusted paths is followed.
    m_origin.setFault(QStringLiteral("/manifest.json"),
                      {.redirectTo = m_origin.url(QStringLiteral("/releases/php/manifest.json"))});
    m_origin.publish(QStringLiteral("releases/php/manifest.json"),
                     m_key.envelope(Catalogue::payload(
                         Catalogue::manifest({Catalogue::package(QStringLiteral("8.4.12"))}))));
    EXPECT_EQ(fetching(), QStringLiteral("ok"));
}

TEST_F(PHPCatalogueFetch, RefusesACatalogueOneByteOverTheLimit)
{
    const QByteArray envelope = m_key.envelope(
        Catalogue::payload(Catalogue::manifest({Catalogue::package(QStringLiteral("8.4.12"))})));
    const QByteArray atLimit = envelope + QByteArray(largestCatalogue - envelope.size(), ' ');
    m_origin.publish(QStringLiteral("manifest.json"), atLimit);
    EXPECT_EQ(fetching(), QStringLiteral("ok"));

    const QString tooLarge = QStringLiteral("The PHP download exceeds its size limit.");
    m_origin.publish(QStringLiteral("manifest.json"), atLimit + ' ');
    EXPECT_EQ(fetching(), tooLarge);
    m_origin.setFault(QStringLiteral("/manifest.json"), {.omitLength = true});
    EXPECT_EQ(fetching(), tooLarge);
}

TEST_F(PHPCatalogueFetch, ReportsAServerErrorThenSucceeds)
{
    publish(Catalogue::manifest({Catalogue::package(QStringLiteral("8.4.12"))}));
    m_origin.setFault(QStringLiteral("/manifest.json"), {.failureCount = 1, .failureStatus = 503});
    EXPECT_EQ(fetching(),
              QStringLiteral("The PHP download server at packages.kiv.test returned HTTP 503. Try Check "
                             "for Updates again."));
    EXPECT_EQ(fetching(), QStringLiteral("ok"));
    EXPECT_EQ(m_origin.requestCount(QStringLiteral("/manifest.json")), 2);
}

TEST_F(PHPCatalogueFetch, SendsNothingToAnUntrustedOriginOrWithoutAKey)
{
    const QString untrusted = QStringLiteral("PHP downloads must come from the trusted upstream.");
    Configuration plainHttp = configuration();
    plainHttp.origin = QUrl(QStringLiteral("http://packages.kiv.test/"));
    EXPECT_EQ(fetching(Channel::stable, plainHttp), untrusted);
    Configuration otherPort = configuration();
    otherPort.origin = QUrl(QStringLiteral("https://packages.kiv.test:8443/"));
    EXPECT_EQ(fetching(Channel::stable, otherPort), untrusted);
    Configuration keyless = configuration();
    keyless.publicKey.clear();
    EXPECT_EQ(fetching(Channel::stable, keyless),
              QStringLiteral("This build of KIV has no package signing key, so it cannot download PHP."));
    EXPECT_TRUE(m_origin.requests().empty());
}

TEST(PrebuiltPHPDownloadConfiguration, ProductionComesFromTheBuild)
{
    const Configuration production = PackageSources::fromBuildSettings().signedPackages.as<Configuration>();
    EXPECT_EQ(production.origin.scheme(), QStringLiteral("https"));
    EXPECT_EQ(production.origin.path(), QStringLiteral("/"));
    EXPECT_TRUE(
        production.allows(PackageOrigin::appending(production.origin, QStringLiteral("manifest.json"))));
    if (!production.publicKey.isEmpty()) {
        EXPECT_EQ(production.publicKey.size(), 32);
        return;
    }
    // A build without a key never reaches the network.
    EXPECT_EQ(outcome([&production] { (void)syncWait(fetch(Channel::stable, production, {}, {}, {})); }),
              QStringLiteral("This build of KIV has no package signing key, so it cannot download PHP."));
}

} // namespace PrebuiltPHPDownloadTests
} // namespace
} // namespace kiv
