#include "core/packages/bun/PrebuiltBunPackage.h"

#include <functional>

#include <QTemporaryDir>

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include "core/foundation/KIVError.h"
#include "core/foundation/SyncWait.h"
#include "core/packages/bun/PrebuiltBunDownload.h"
#include "core/packages/transfer/HTTPStatusError.h"
#include "core/software/RuntimeRelease.h"
#include "package-kit/BunPackageFixture.h"
#include "package-kit/LoopbackPackageOrigin.h"
#include "package-kit/TestSigningKey.h"
#include "support/EventWait.h"
#include "support/TestEnvironment.h"

namespace kiv {
namespace {
// The names of the namespace used below stay inside this file.
namespace PrebuiltBunCatalogueTests {

using namespace PrebuiltBunDownload;
namespace BunFixture = test::BunPackageFixture;

const QString ok = QStringLiteral("ok");
const QString tooLargeMessage = QStringLiteral("Bun catalog exceeds its size limit.");
const QString signatureMessage =
    QStringLiteral("KIV's Bun catalog signature could not be verified. Nothing was installed.");
const QString incompatibleMessage =
    QStringLiteral("KIV's Bun catalog is expired or incompatible. Check for Updates again.");
const QString invalidPackageMessage =
    QStringLiteral("KIV's Bun catalog contains an invalid or unsupported package.");
const QString duplicateMessage = QStringLiteral("Bun catalog contains duplicate identities.");
const QString notPublishedMessage = QStringLiteral(
    "This Bun version is not published for this computer. Choose a supported signed download.");

/// How an operation ended: "ok", the KIVError's or HTTPStatusError's sentence, or "json error".
using test::outcome;

class SignedBunCatalogue : public testing::Test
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
        return verifying(m_key.envelope(BunFixture::payload(manifest)), requireFresh, now);
    }

    test::TestSigningKey m_key;
};

TEST_F(SignedBunCatalogue, VerifiesAndReturnsTheManifestUnchanged)
{
    const Manifest manifest =
        BunFixture::manifest({BunFixture::package(QStringLiteral("1.2.3")),
                              BunFixture::package(QStringLiteral("1.2.3"), QStringLiteral("arm64")),
                              BunFixture::package(QStringLiteral("1.1.38"))});
    EXPECT_EQ(verify(m_key.envelope(BunFixture::payload(manifest)), configuration(),
                     QDateTime::currentDateTimeUtc(), true),
              manifest);
}

TEST_F(SignedBunCatalogue, SpeaksOfBunInEveryRefusal)
{
    const QByteArray payload =
        BunFixture::payload(BunFixture::manifest({BunFixture::package(QStringLiteral("1.2.3"))}));
    const QByteArray envelope = m_key.envelope(payload);
    // JSON allows trailing white space, so padding reaches any size without changing the content.
    const QByteArray atLimit = envelope + QByteArray(largestCatalogue - envelope.size(), ' ');
    EXPECT_EQ(verifying(atLimit), ok);
    EXPECT_EQ(verifying(atLimit + ' '), tooLargeMessage);
    EXPECT_EQ(verifying(QByteArray(largestCatalogue + 1, '{')), tooLargeMessage); // never parsed

    const QByteArray payloadAtLimit = payload + QByteArray(2'000'000 - payload.size(), ' ');
    EXPECT_EQ(verifying(m_key.envelope(payloadAtLimit)), ok);
    EXPECT_EQ(verifying(m_key.envelope(payloadAtLimit + ' ')), signatureMessage);
    test::TestSigningKey otherKey;
    EXPECT_EQ(verifying(otherKey.envelope(payload)), signatureMessage);
    EXPECT_EQ(verifying("not json"), QStringLiteral("json error"));

    const QDateTime now = QDateTime::fromString(QStringLiteral("2026-03-01T12:00:00Z"), Qt::ISODate);
    const std::vector<Package> packages{BunFixture::package(QStringLiteral("1.2.3"))};
    struct Case
    {
        const char *label;
        Manifest manifest;
        bool requireFresh;
        QString expected;
    };
    const Case cases[] = {
        {"370 days", BunFixture::manifest(packages, now.addSecs(-3600), 31'968'000), true, ok},
        {"370 days and a second", BunFixture::manifest(packages, now.addSecs(-3600), 31'968'001), true,
         incompatibleMessage},
        {"generated 300 s ahead", BunFixture::manifest(packages, now.addSecs(300)), true, ok},
        {"generated 301 s ahead", BunFixture::manifest(packages, now.addSecs(301)), true,
         incompatibleMessage},
        {"expired, downloaded", BunFixture::manifest(packages, now.addDays(-40)), true, incompatibleMessage},
        {"expired, stored in a receipt", BunFixture::manifest(packages, now.addDays(-40)), false, ok},
        {"no packages", BunFixture::manifest({}, now.addSecs(-3600)), true, incompatibleMessage},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        EXPECT_EQ(verifyingManifest(c.manifest, c.requireFresh, now), c.expected);
    }
}

TEST_F(SignedBunCatalogue, ValidatesEachPackageBeforeRecordingItsIdentities)
{
    const Package first = BunFixture::package(QStringLiteral("1.2.3"));
    Package sameId = BunFixture::package(QStringLiteral("1.2.4"));
    sameId.id = first.id;
    Package sameVersion = first;
    sameVersion.id = QStringLiteral("another-id");
    Package invalidDuplicate = sameId;
    invalidDuplicate.recipe = 2;

    EXPECT_EQ(verifyingManifest(BunFixture::manifest({first, sameId})), duplicateMessage);
    EXPECT_EQ(verifyingManifest(BunFixture::manifest({first, sameVersion})), duplicateMessage);
    EXPECT_EQ(verifyingManifest(BunFixture::manifest({first, invalidDuplicate})), invalidPackageMessage);
    const QString otherArchitecture =
        first.architecture == QLatin1StringView("arm64") ? QStringLiteral("x86_64") : QStringLiteral("arm64");
    EXPECT_EQ(verifyingManifest(
                  BunFixture::manifest({first, BunFixture::package(first.version, otherArchitecture)})),
              ok);
}

TEST(PrebuiltBunDownloadValidate, AppliesThePackageRule)
{
    struct Case
    {
        const char *label;
        std::function<void(Package &)> change;
        bool valid;
    };
    const auto archivePath = [](const char *path) {
        return [path](Package &p) { p.archive.path = QString::fromUtf8(path); };
    };
    const auto withFiles = [](std::map<QString, QString> files) {
        return [files](Package &p) { p.files = files; };
    };
    const QString digest(64, u'e');
    const Case cases[] = {
        {"fixture entry", [](Package &) {}, true},
        {"id of 160 characters", [](Package &p) { p.id = QString(160, u'a'); }, true},
        {"id of 161 characters", [](Package &p) { p.id = QString(161, u'a'); }, false},
        {"id starting with a dot", [](Package &p) { p.id = QStringLiteral(".bun"); }, false},
        {"recipe 2", [](Package &p) { p.recipe = 2; }, false},
        {"two-part version", [](Package &p) { p.version = QStringLiteral("1.2"); }, false},
        {"version with a line break", [](Package &p) { p.version = QStringLiteral("1.2.3\n"); }, false},
        {"line of another major", [](Package &p) { p.compatibilityLine = QStringLiteral("2"); }, false},
        {"line of major and minor", [](Package &p) { p.compatibilityLine = QStringLiteral("1.2"); }, false},
        {"other processor", [](Package &p) { p.architecture = QStringLiteral("riscv64"); }, false},
        {"minimum of three numbers", [](Package &p) { p.minimumMacOS = QStringLiteral("2.17.1"); }, true},
        {"minimum of one number", [](Package &p) { p.minimumMacOS = QStringLiteral("14"); }, false},
        {"other executable", [](Package &p) { p.executable = QStringLiteral("bin/bunx"); }, false},
        {"archive under its version", archivePath("releases/bun/1.2.3/bun.tar.gz"), true},
        {"archive with doubled slash", archivePath("releases/bun//bun.tar.gz"), false},
        {"archive climbing out", archivePath("releases/bun/../x.tar.gz"), false},
        {"archive ending .tgz", archivePath("releases/bun/a.tgz"), false},
        {"archive with leading slash", archivePath("/releases/bun/a.tar.gz"), false},
        {"archive among the sources", archivePath("releases/bun-source/a.tar.gz"), false},
        {"upper-case archive digest", [](Package &p) { p.archive.sha256 = p.archive.sha256.toUpper(); },
         false},
        {"empty archive", [](Package &p) { p.archive.size = 0; }, false},
        {"archive of 256,000,000 bytes", [](Package &p) { p.archive.size = 256'000'000; }, true},
        {"archive of 256,000,001 bytes", [](Package &p) { p.archive.size = 256'000'001; }, false},
        {"source archive of 2,000,000,000 bytes", [](Package &p) { p.sourceArchive.size = 2'000'000'000; },
         true},
        {"source archive of 2,000,000,001 bytes", [](Package &p) { p.sourceArchive.size = 2'000'000'001; },
         false},
        {"source archive among the runtimes",
         [](Package &p) { p.sourceArchive.path = QStringLiteral("releases/bun/src.tar.gz"); }, false},
        {"licence only as a file named licenses",
         withFiles({{QStringLiteral("bin/bun"), digest}, {QStringLiteral("licenses"), digest}}), false},
        {"licence in the licences folder",
         withFiles({{QStringLiteral("bin/bun"), digest}, {QStringLiteral("licenses/LICENSE"), digest}}),
         true},
        {"no program",
         withFiles({{QStringLiteral("bin/bunx"), digest}, {QStringLiteral("licenses/LICENSE"), digest}}),
         false},
        {"a top-level receipt", [&](Package &p) { p.files.emplace(QStringLiteral("receipt.json"), digest); },
         false},
        {"a nested receipt",
         [&](Package &p) { p.files.emplace(QStringLiteral("docs/receipt.json"), digest); }, true},
        {"an unsafe file path", [&](Package &p) { p.files.emplace(QStringLiteral("bin/../x"), digest); },
         false},
        {"a short file digest", [](Package &p) { p.files[QStringLiteral("bin/bun")].chop(1); }, false},
        {"4,096 files",
         [&](Package &p) {
             for (int index = p.files.size(); index < 4'096; ++index) {
                 p.files.emplace(QStringLiteral("lib/%1").arg(index), digest);
             }
         },
         true},
        {"4,097 files",
         [&](Package &p) {
             for (int index = p.files.size(); index < 4'097; ++index) {
                 p.files.emplace(QStringLiteral("lib/%1").arg(index), digest);
             }
         },
         false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        Package package = BunFixture::package(QStringLiteral("1.2.3"));
        c.change(package);
        EXPECT_EQ(outcome([&] { validate(package); }), c.valid ? ok : invalidPackageMessage);
    }
}

TEST(PrebuiltBunDownloadConfiguration, AllowsOnlyTheBunPathsOnItsOrigin)
{
    const Configuration configuration{.origin = QUrl(QStringLiteral("https://packages.kiv.test/"))};
    struct Case
    {
        const char *url;
        bool allowed;
    };
    const Case cases[] = {
        {"https://packages.kiv.test/bun/manifest.json", true},
        {"https://packages.kiv.test:443/bun/manifest.json", true},
        {"https://packages.kiv.test/releases/bun/1.2.3/bun.tar.gz", true},
        {"https://packages.kiv.test:8443/bun/manifest.json", false},
        {"http://packages.kiv.test/bun/manifest.json", false},
        {"https://packages.kiv.test/bun/manifest.json?x=1", false},
        {"https://packages.kiv.test/bun/manifest.json#top", false},
        {"https://packages.kiv.test/releases/bun/%2e%2e/x.tar.gz", false},
        {"https://elsewhere.kiv.test/bun/manifest.json", false},
        {"https://packages.kiv.test/manifest.json", false},
        {"https://packages.kiv.test/releases/php/php.tar.gz", false},
        {"https://packages.kiv.test/releases/bun-source/bun.tar.gz", false},
        {"https://packages.kiv.test/releases/bun/../php/x.tar.gz", false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.url);
        EXPECT_EQ(configuration.allows(QUrl(QString::fromUtf8(c.url))), c.allowed);
    }
}

TEST(PrebuiltBunDownloadCompatible, MatchesProcessorAndSystemVersion)
{
    Package package = BunFixture::package(QStringLiteral("1.2.3"), QStringLiteral("x86_64"));
    package.minimumMacOS = QStringLiteral("2.31");
    struct Case
    {
        const char *architecture;
        const char *osVersion;
        bool compatible;
    };
    const Case cases[] = {
        {"x86_64", "2.31", true}, {"x86_64", "2.31.0", true},  {"x86_64", "2.36", true},
        {"x86_64", "2.4", false}, {"x86_64", "2.30.9", false}, {"arm64", "2.36", false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.architecture) + " " + c.osVersion);
        EXPECT_EQ(compatible(package, QString::fromUtf8(c.architecture), QString::fromUtf8(c.osVersion)),
                  c.compatible);
    }
    // A processor KIV builds no packages for never matches, even when the entry names it.
    package.architecture = QStringLiteral("riscv64");
    EXPECT_FALSE(compatible(package, QStringLiteral("riscv64"), QStringLiteral("2.36")));
    package.architecture = QStringLiteral("x86_64");
    EXPECT_FALSE(
        compatible(package, HostPlatform{.os = "macos", .architecture = "x86_64", .osVersion = "2.36"}));
}

TEST(PrebuiltBunDownloadReleases, OffersTheNewestVersionOfEachMajorLine)
{
    const HostPlatform host{.os = "linux", .architecture = "x86_64", .osVersion = "2.36"};
    const auto entry = [](const char *version, const char *architecture = "x86_64") {
        return BunFixture::package(QString::fromUtf8(version), QString::fromUtf8(architecture));
    };
    Package tooNew = entry("1.3.0");
    tooNew.minimumMacOS = QStringLiteral("2.40");
    const std::vector<Package> packages{entry("1.2.9"), entry("1.2.10"), tooNew, entry("3.0.0", "arm64"),
                                        entry("1.1.38")};

    const std::vector<RuntimeRelease> oneLine = releases(packages, host);
    ASSERT_EQ(oneLine.size(), 1u);
    EXPECT_EQ(oneLine[0], (RuntimeRelease{
                              .family = RuntimeFamily::bun,
                              .version = QStringLiteral("1.2.10"),
                              .label = QStringLiteral("Stable · signed KIV download"),
                              .installIdentifier = QStringLiteral("1.2.10"),
                              .publishedPackageID = QStringLiteral("bun-1.2.10-x86_64"),
                          }));

    std::vector<Package> twoLines = packages;
    twoLines.push_back(entry("2.0.1"));
    const std::vector<RuntimeRelease> offered = releases(twoLines, host);
    ASSERT_EQ(offered.size(), 2u);
    EXPECT_EQ(offered[0].version, QStringLiteral("2.0.1"));
    EXPECT_EQ(offered[1].version, QStringLiteral("1.2.10"));
}

TEST(PrebuiltBunDownloadSelect, PicksTheExactVersionForThisComputerOnly)
{
    const HostPlatform host{.os = "linux", .architecture = "x86_64", .osVersion = "2.36"};
    Package needsNewerSystem = BunFixture::package(QStringLiteral("1.2.4"), QStringLiteral("x86_64"));
    needsNewerSystem.minimumMacOS = QStringLiteral("2.40");
    const Catalog catalog{.manifest = BunFixture::manifest({
                              BunFixture::package(QStringLiteral("1.2.0"), QStringLiteral("arm64")),
                              BunFixture::package(QStringLiteral("1.2.0"), QStringLiteral("x86_64")),
                              BunFixture::package(QStringLiteral("1.2.3"), QStringLiteral("arm64")),
                              needsNewerSystem,
                          })};
    EXPECT_EQ(select(QStringLiteral("1.2.0"), catalog, host).id, QStringLiteral("bun-1.2.0-x86_64"));
    for (const char *version : {"1.2", "1.2.3", "1.2.4", "1.2.0 "}) {
        SCOPED_TRACE(version);
        EXPECT_EQ(outcome([&] { (void)select(QString::fromUtf8(version), catalog, host); }),
                  notPublishedMessage);
    }
    EXPECT_TRUE(validVersion(QStringLiteral("1.2.10")));
    EXPECT_FALSE(validVersion(QStringLiteral("1.2")));
    EXPECT_FALSE(validVersion(QStringLiteral("v1.2.3")));
}

TEST(PrebuiltBunDownloadReceipt, IsCompactJsonWithBothKeysRequired)
{
    const Receipt receipt{.packageID = QStringLiteral("bun-1.2.3-x86_64"), .signedManifest = "{\"p\":1}"};
    EXPECT_EQ(nlohmann::json(receipt).dump(),
              R"({"packageID":"bun-1.2.3-x86_64","signedManifest":"eyJwIjoxfQ=="})");
    EXPECT_EQ(
        nlohmann::json::parse(R"({"signedManifest":"eyJwIjoxfQ==","packageID":"bun-1.2.3-x86_64","x":1})")
            .get<Receipt>(),
        receipt);
    for (const char *text : {R"({"packageID":"a"})", R"({"signedManifest":"eA=="})",
                             R"({"packageID":"a","signedManifest":"not base64"})"}) {
        SCOPED_TRACE(text);
        EXPECT_EQ(outcome([&] { (void)nlohmann::json::parse(text).get<Receipt>(); }),
                  QStringLiteral("json error"));
    }
}

/// The catalogue fetched from the loopback package host.
class BunCatalogueFetch : public testing::Test
{
protected:
    BunCatalogueFetch()
        : m_origin(m_folder.path())
    {}

    Configuration configuration() const
    {
        return Configuration{.origin = m_origin.origin(), .publicKey = m_key.publicKey()};
    }
    void publish(const Manifest &manifest)
    {
        m_origin.publish(QStringLiteral("bun/manifest.json"), m_key.envelope(BunFixture::payload(manifest)));
    }
    Catalog fetchNow(std::optional<Configuration> configuration = std::nullopt)
    {
        return syncWait(fetch(configuration.value_or(this->configuration()), m_origin.sessionConfiguration(),
                              CancellationToken()));
    }
    QString fetching(std::optional<Configuration> configuration = std::nullopt)
    {
        return outcome([&] { (void)fetchNow(configuration); });
    }

    QTemporaryDir m_folder;
    test::TestSigningKey m_key;
    test::LoopbackPackageOrigin m_origin;
};

TEST_F(BunCatalogueFetch, FetchesAndVerifiesTheSignedCatalogue)
{
    const Manifest manifest = BunFixture::manifest({BunFixture::package(QStringLiteral("1.2.3"))});
    publish(manifest);
    const Catalog catalog = fetchNow();
    EXPECT_EQ(catalog.manifest, manifest);
    EXPECT_EQ(catalog.signedData, m_key.envelope(BunFixture::payload(manifest)));
    EXPECT_EQ(m_origin.requestCount(QStringLiteral("/bun/manifest.json")), 1);

    publish(BunFixture::manifest({BunFixture::package(QStringLiteral("1.2.3"))},
                                 QDateTime::currentDateTimeUtc().addDays(-40)));
    EXPECT_EQ(fetching(), incompatibleMessage);
}

TEST_F(BunCatalogueFetch, ReachesNothingOffTheTrustedPaths)
{
    publish(BunFixture::manifest({BunFixture::package(QStringLiteral("1.2.3"))}));
    Configuration plainHttp = configuration();
    plainHttp.origin.setScheme(QStringLiteral("http"));
    EXPECT_EQ(fetching(plainHttp), QStringLiteral("Bun downloads must come from the trusted upstream."));
    Configuration noKey = configuration();
    noKey.publicKey.clear();
    EXPECT_EQ(fetching(noKey),
              QStringLiteral("This build of KIV has no package signing key, so it cannot download Bun."));
    EXPECT_TRUE(m_origin.requests().empty());

    m_origin.setFault(QStringLiteral("/bun/manifest.json"),
                      {.redirectTo = m_origin.url(QStringLiteral("/bun/manifest.json"),
                                                  test::LoopbackPackageOrigin::otherHost)});
    EXPECT_EQ(fetching(),
              QStringLiteral("The Bun download server at packages.kiv.test returned HTTP 302. Try "
                             "Check for Updates again."));
    EXPECT_EQ(
        m_origin.requestCount(QStringLiteral("/bun/manifest.json"), test::LoopbackPackageOrigin::otherHost),
        0);
}

} // namespace PrebuiltBunCatalogueTests
} // namespace
} // namespace kiv
