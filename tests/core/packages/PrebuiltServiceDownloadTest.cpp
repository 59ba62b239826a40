#include "core/packages/services/PrebuiltServiceDownload.h"

#include <functional>

#include <QTemporaryDir>

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include "core/foundation/KIVError.h"
#include "core/foundation/SyncWait.h"
#include "package-kit/LoopbackPackageOrigin.h"
#include "package-kit/ServicePackageFixture.h"
#include "package-kit/TestSigningKey.h"
#include "support/EventWait.h"
#include "support/TestEnvironment.h"

namespace kiv {
namespace {
// The names of the namespace used below stay inside this file.
namespace PrebuiltServiceDownloadTests {

using namespace PrebuiltServiceDownload;
namespace Fixture = test::ServicePackageFixture;

const QString signatureMessage =
    QStringLiteral("The KIV service catalog signature could not be verified. Nothing was installed.");
const QString incompatibleMessage =
    QStringLiteral("The KIV service catalog is expired or incompatible. Try the download again.");
const QString duplicateMessage = QStringLiteral("The KIV service catalog contains duplicate packages.");

/// How an operation ended: "ok", the KIVError's sentence, or "json error".
using test::outcome;

class SignedServiceCatalogue : public testing::Test
{
protected:
    Configuration configuration() const
    {
        return Configuration{.origin = QUrl(QStringLiteral("https://packages.kiv.test/")),
                             .publicKey = m_key.publicKey()};
    }
    QString verifying(const QByteArray &envelope, bool requireFresh = true) const
    {
        return outcome(
            [&] { (void)verify(envelope, configuration(), QDateTime::currentDateTimeUtc(), requireFresh); });
    }
    QString verifyingManifest(const Manifest &manifest, bool requireFresh = true) const
    {
        return verifying(m_key.envelope(Fixture::payload(manifest)), requireFresh);
    }
    static Catalog catalogue(std::vector<Package> packages)
    {
        return Catalog{.manifest = Fixture::manifest(std::move(packages))};
    }

    test::TestSigningKey m_key;
};

TEST_F(SignedServiceCatalogue, VerifiesWhatTheKeySignedAndNothingElse)
{
    const Manifest manifest =
        Fixture::manifest({Fixture::package(ServiceKind::mysql, QStringLiteral("8.0.40")),
                           Fixture::package(ServiceKind::redis, QStringLiteral("7.2.4"))});
    const QByteArray payload = Fixture::payload(manifest);
    EXPECT_EQ(verify(m_key.envelope(payload), configuration(), QDateTime::currentDateTimeUtc(), true),
              manifest);

    QByteArray changed = payload;
    changed[changed.size() / 2] = static_cast<char>(changed[changed.size() / 2] ^ 0x01);
    const QByteArray signature = m_key.sign(payload);
    EXPECT_EQ(verifying(test::TestSigningKey::envelope(changed, signature)), signatureMessage);
    EXPECT_EQ(verifying(test::TestSigningKey::envelope(payload, signature.left(63))), signatureMessage);
    EXPECT_EQ(verifying(test::TestSigningKey::envelope(payload, signature + 'x')), signatureMessage);
    EXPECT_EQ(verifying(QByteArray(largestCatalogue + 1, ' ')),
              QStringLiteral("The KIV service catalog exceeds its size limit."));
    EXPECT_EQ(verifying("not json"), QStringLiteral("json error"));
}

TEST_F(SignedServiceCatalogue, ChecksFreshnessOnlyWhenAsked)
{
    const Manifest expired =
        Fixture::manifest({Fixture::package(ServiceKind::redis, QStringLiteral("7.2.4"))},
                          QDateTime::currentDateTimeUtc().addDays(-400), 30 * 86400);
    EXPECT_EQ(verifyingManifest(expired, false), QStringLiteral("ok"));
    EXPECT_EQ(verifyingManifest(expired, true), incompatibleMessage);
    const Manifest tooLong =
        Fixture::manifest({Fixture::package(ServiceKind::redis, QStringLiteral("7.2.4"))},
                          QDateTime::currentDateTimeUtc().addSecs(-3600), 31'968'001);
    EXPECT_EQ(verifyingManifest(tooLong, false), incompatibleMessage);
}

TEST_F(SignedServiceCatalogue, RefusesDuplicatesAndInvalidPackages)
{
    const Package first = Fixture::package(ServiceKind::mysql, QStringLiteral("8.0.40"));
    Package sameBuild = first;
    sameBuild.id = QStringLiteral("another-id");
    Package sameId = Fixture::package(ServiceKind::mysql, QStringLiteral("8.0.39"));
    sameId.id = first.id;
    Package invalid = Fixture::package(ServiceKind::redis, QStringLiteral("7.2.4"));
    invalid.recipe = 2;

    EXPECT_EQ(verifyingManifest(Fixture::manifest({first, sameBuild})), duplicateMessage);
    EXPECT_EQ(verifyingManifest(Fixture::manifest({first, sameId})), duplicateMessage);
    EXPECT_EQ(verifyingManifest(Fixture::manifest({invalid, first})),
              QStringLiteral("The KIV service catalog contains an invalid package."));
    nlohmann::json unknownKind = Fixture::manifest({first});
    unknownKind["packages"][0]["kind"] = "sqlite";
    EXPECT_EQ(verifying(m_key.envelope(QByteArray::fromStdString(unknownKind.dump()))),
              QStringLiteral("json error"));
}

TEST_F(SignedServiceCatalogue, SelectsTheHighestMatchingPackage)
{
    const auto mysql = [](const char *version, QStringList aliases) {
        Package package = Fixture::package(ServiceKind::mysql, QString::fromLatin1(version));
        package.aliases = std::move(aliases);
        return package;
    };
    const QString defaultAlias = QStringLiteral("Default");
    Package firstOfTwins = mysql("8.0.40", {QStringLiteral("8")});
    Package secondOfTwins = firstOfTwins;
    secondOfTwins.id = QStringLiteral("mysql-8.0.40-other");
    Package otherComputer = mysql("8.4.9", {defaultAlias});
    otherComputer.id = QStringLiteral("mysql-8.4.9-elsewhere");
    otherComputer.architecture = HostPlatform::current().architecture == QLatin1StringView("arm64")
                                     ? QStringLiteral("x86_64")
                                     : QStringLiteral("arm64");
    const Catalog catalog = catalogue({
        mysql("8.0.39", {QStringLiteral("8.0")}),
        firstOfTwins,
        secondOfTwins,
        mysql("8.4.3", {defaultAlias, QStringLiteral("8")}),
        mysql("8.4.2", {defaultAlias}),
        otherComputer,
        Fixture::package(ServiceKind::mariaDB, QStringLiteral("11.4.4")),
    });
    const auto selected = [&](const char *version, std::optional<QString> minimum = std::nullopt) {
        try {
            return select(ServiceKind::mysql, QString::fromLatin1(version), minimum, catalog).id;
        } catch (const KIVError &error) {
            return error.message();
        }
    };
    EXPECT_EQ(selected("Default"), QStringLiteral("mysql-8.4.3-") + HostPlatform::current().architecture);
    EXPECT_EQ(selected("8.0"), firstOfTwins.id);
    EXPECT_EQ(selected("8.0.39"), QStringLiteral("mysql-8.0.39-") + HostPlatform::current().architecture);
    EXPECT_EQ(selected("8.0", QStringLiteral("8.0.40")), firstOfTwins.id);
    EXPECT_EQ(selected("8", QStringLiteral("8.4.0")),
              QStringLiteral("mysql-8.4.3-") + HostPlatform::current().architecture);
    EXPECT_EQ(
        selected("8.0", QStringLiteral("8.4.0")),
        QStringLiteral("A signed KIV MySQL 8.4.0 package is not available for this computer yet. Existing "
                       "services and data are unchanged."));
    EXPECT_EQ(selected("8.0", QStringLiteral("8")),
              QStringLiteral("A signed KIV MySQL 8 package is not available for this computer yet. Existing "
                             "services and data are unchanged."));
    EXPECT_EQ(selected("9.1"),
              QStringLiteral("A signed KIV MySQL 9.1 package is not available for this computer "
                             "yet. Existing services and data are unchanged."));
}

TEST(PrebuiltServiceDownloadConfiguration, AllowsOnlyTheServiceCatalogueOnItsOrigin)
{
    const Configuration configuration{.origin = QUrl(QStringLiteral("https://packages.kiv.test/"))};
    struct Case
    {
        const char *url;
        bool allowed;
    };
    const Case cases[] = {
        {"https://packages.kiv.test/services-manifest.json", true},
        {"https://packages.kiv.test:443/releases/services/mysql.tar.gz", true},
        {"http://packages.kiv.test/services-manifest.json", false},
        {"https://elsewhere.kiv.test/services-manifest.json", false},
        {"https://packages.kiv.test:8443/services-manifest.json", false},
        {"https://packages.kiv.test/services-manifest.json?x=1", false},
        {"https://packages.kiv.test/releases/other/mysql.tar.gz", false},
        {"https://packages.kiv.test/releases/services/../x", false},
        {"https://packages.kiv.test/manifest.json", false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.url);
        EXPECT_EQ(configuration.allows(QUrl(QString::fromLatin1(c.url))), c.allowed);
    }
}

class ServiceCatalogueFetch : public testing::Test
{
protected:
    ServiceCatalogueFetch()
        : m_origin(m_folder.path())
    {}

    Configuration configuration() const
    {
        return Configuration{.origin = m_origin.origin(), .publicKey = m_key.publicKey()};
    }
    QString fetching(const Configuration &configuration) const
    {
        try {
            const Catalog catalog = syncWait(fetch(configuration, m_origin.sessionConfiguration(), {}));
            return QStringLiteral("%1 packages").arg(catalog.manifest.packages.size());
        } catch (const KIVError &error) {
            return error.message();
        }
    }

    QTemporaryDir m_folder;
    test::LoopbackPackageOrigin m_origin;
    test::TestSigningKey m_key;
};

TEST_F(ServiceCatalogueFetch, FetchesAndKeepsTheSignedBytes)
{
    const QByteArray envelope = test::ServicePackageFixture::publishCatalogue(
        m_origin, m_key, {Fixture::package(ServiceKind::redis, QStringLiteral("7.2.4"))});
    const Catalog catalog = syncWait(fetch(configuration(), m_origin.sessionConfiguration(), {}));
    EXPECT_EQ(catalog.signedData, envelope);
    EXPECT_EQ(catalog.manifest.packages.size(), 1U);
}

TEST_F(ServiceCatalogueFetch, SpeaksOfTheServiceCatalogueWhenItFails)
{
    EXPECT_EQ(fetching(configuration()),
              QStringLiteral(
                  "The KIV service catalog at packages.kiv.test returned HTTP 404. Try the download again."));
    Configuration plainHTTP = configuration();
    plainHTTP.origin.setScheme(QStringLiteral("http"));
    EXPECT_EQ(fetching(plainHTTP), QStringLiteral("Service catalogs must come from the trusted upstream."));
    m_origin.setFault(QStringLiteral("/services-manifest.json"),
                      {.body = QByteArray(largestCatalogue + 1, ' ')});
    EXPECT_EQ(fetching(configuration()), QStringLiteral("The service catalog exceeds its size limit."));
    EXPECT_EQ(m_origin.requestCount(QStringLiteral("/services-manifest.json")), 2);
}

} // namespace PrebuiltServiceDownloadTests
} // namespace
} // namespace kiv
