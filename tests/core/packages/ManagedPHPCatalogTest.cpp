#include "core/packages/php/ManagedPHPCatalog.h"

#include <functional>

#include <QTemporaryDir>

#include <gtest/gtest.h>

#include "core/foundation/KIVError.h"
#include "core/foundation/SyncWait.h"
#include "core/packages/php/ManagedPHPDownload.h"
#include "core/packages/transfer/HTTPStatusError.h"
#include "package-kit/LoopbackPackageOrigin.h"
#include "package-kit/PHPCatalogueFixture.h"
#include "package-kit/TestSigningKey.h"
#include "platform/host/HostPlatform.h"
#include "support/EventWait.h"
#include "support/TestEnvironment.h"

namespace kiv {
namespace {
// The names of the namespace used below stay inside this file.
namespace ManagedPHPCatalogTests {

// The static-PHP project's hosts as the loopback origin serves them.
const ManagedPHPDownload::Hosts staticHosts{.download = QStringLiteral("php-builds.kiv.test"),
                                            .storage = QStringLiteral("php-storage.kiv.test")};

using namespace ManagedPHPCatalog;
namespace Catalogue = test::PHPCatalogueFixture;

using test::outcome;

Package build(const char *version, bool published = true)
{
    const QString text = QString::fromLatin1(version);
    return Package{.version = text,
                   .architecture = architecture(),
                   .publishedPackageID =
                       published ? std::optional<QString>(QStringLiteral("php-") + text) : std::nullopt};
}

TEST(ManagedPHPCatalog, OffersTheNewestReleaseOfEachLine)
{
    const std::vector<RuntimeRelease> releases = latestReleases(
        {build("8.4.12"), build("8.4.13RC1"), build("8.5.0RC1"), build("8.5.0RC2"), build("8.3.20", false)});
    ASSERT_EQ(releases.size(), 3u);
    EXPECT_EQ(releases[0].version, QStringLiteral("8.5.0RC2"));
    EXPECT_EQ(releases[0].label, QStringLiteral("Preview · RC 2"));
    EXPECT_EQ(releases[1].version, QStringLiteral("8.4.12"));
    EXPECT_EQ(releases[1].label, QStringLiteral("KIV · PHP 8.4"));
    EXPECT_EQ(releases[1].installIdentifier, QStringLiteral("staticphp-8.4.12-") + architecture());
    EXPECT_EQ(releases[1].publishedPackageID, QStringLiteral("php-8.4.12"));
    EXPECT_EQ(releases[2].label, QStringLiteral("KIV · PHP 8.3"));
    EXPECT_EQ(releases[2].publishedPackageID, std::nullopt);
    EXPECT_FALSE(releases[2].isInstalled || releases[2].isUpdate || releases[2].isNewVersion ||
                 releases[2].retainsExistingPackage);
}

TEST(ManagedPHPCatalog, NamesOnlyManagedBuildsOfThisMachine)
{
    const QString other =
        architecture() == QLatin1String("x86_64") ? QStringLiteral("aarch64") : QStringLiteral("x86_64");
    const auto identifier = [](const QString &version, const QString &processor) {
        return QStringLiteral("staticphp-") + version + u'-' + processor;
    };
    for (const char *version : {"8.2.0", "8.6.0alpha1", "9.0.0"}) {
        EXPECT_TRUE(validIdentifier(identifier(QString::fromLatin1(version), architecture()),
                                    QString::fromLatin1(version)))
            << version;
    }
    EXPECT_FALSE(
        validIdentifier(identifier(QStringLiteral("8.1.30"), architecture()), QStringLiteral("8.1.30")));
    EXPECT_FALSE(validIdentifier(identifier(QStringLiteral("8.4.0"), other), QStringLiteral("8.4.0")));
    EXPECT_FALSE(validIdentifier(identifier(QStringLiteral("8.4"), architecture()), QStringLiteral("8.4")));
}

TEST(ManagedPHPDownload, TrustsOnlyTheStaticPHPBuildFolder)
{
    const QString download = staticHosts.download;
    const QString storage = staticHosts.storage;
    const QString file = QStringLiteral("/v3/php-bin/common/php-8.4.1-cli-linux-x86_64.tar.gz");
    struct Case
    {
        QString url;
        bool allowed;
    };
    const Case cases[] = {
        {QStringLiteral("https://%1%2").arg(download, file), true},
        {QStringLiteral("https://%1:443%2").arg(download, file), true},
        {QStringLiteral("http://%1%2").arg(download, file), false},
        {QStringLiteral("https://%1:8443%2").arg(download, file), false},
        {QStringLiteral("https://user@%1%2").arg(download, file), false},
        {QStringLiteral("https://%1/v3/php-bin/common/../secret").arg(download), false},
        {QStringLiteral("https://%1/v3/php-bin/common").arg(download), true},
        {QStringLiteral("https://%1/v3/php-bin/common").arg(storage), false},
        {QStringLiteral("https://%1%2").arg(storage, file), true},
        {QStringLiteral("https://%1/down?path=v3/php-bin/common/php.tar.gz").arg(download), true},
        {QStringLiteral("https://%1/down?path=v3/php-bin/common/php.tar.gz&x=1").arg(download), false},
        {QStringLiteral("https://%1/down?file=v3/php-bin/common/php.tar.gz").arg(download), false},
        {QStringLiteral("https://%1/down?path=v3/php-bin/common/../x").arg(download), false},
        {QStringLiteral("https://elsewhere.kiv.test%1").arg(file), false},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(ManagedPHPDownload::allowed(QUrl(c.url), staticHosts), c.allowed) << c.url.toStdString();
    }
}

class ManagedPHPCatalogFetch : public testing::Test
{
protected:
    ManagedPHPCatalogFetch()
        : m_origin(m_served.path(),
                   {test::LoopbackPackageOrigin::primaryHost, staticHosts.download, staticHosts.storage})
    {}
    PrebuiltPHPDownload::Configuration configuration() const
    {
        return {.origin = m_origin.origin(), .publicKey = m_key.publicKey()};
    }
    void publish(const QString &file, std::vector<PrebuiltPHPDownload::Package> packages)
    {
        m_origin.publish(file, m_key.envelope(Catalogue::payload(Catalogue::manifest(std::move(packages)))));
    }
    std::vector<QString> fetchedVersions()
    {
        std::vector<QString> versions;
        for (const Package &package : syncWait(fetch(configuration(), m_origin.sessionConfiguration(),
                                                     std::nullopt, CancellationToken()))) {
            EXPECT_EQ(package.architecture, architecture());
            EXPECT_EQ(package.publishedPackageID, Catalogue::package(package.version).id);
            versions.push_back(package.version);
        }
        return versions;
    }

    QTemporaryDir m_served;
    test::TestSigningKey m_key;
    test::LoopbackPackageOrigin m_origin;
};

TEST_F(ManagedPHPCatalogFetch, ListsTheBuildsOfBothChannelsThisMachineCanRun)
{
    PrebuiltPHPDownload::Package tooNew = Catalogue::package(QStringLiteral("8.3.20"));
    tooNew.minimumMacOS = QStringLiteral("999.0");
    const QString other = HostPlatform::current().architecture == QLatin1String("x86_64")
                              ? QStringLiteral("arm64")
                              : QStringLiteral("x86_64");
    publish(QStringLiteral("manifest.json"),
            {Catalogue::package(QStringLiteral("8.3.21")), Catalogue::package(QStringLiteral("8.4.12")),
             tooNew, Catalogue::package(QStringLiteral("8.4.11"), other)});
    publish(QStringLiteral("manifest-preview.json"), {Catalogue::package(QStringLiteral("8.5.0RC1"))});
    EXPECT_EQ(fetchedVersions(), (std::vector<QString>{QStringLiteral("8.5.0RC1"), QStringLiteral("8.4.12"),
                                                       QStringLiteral("8.3.21")}));

    // A preview catalogue that cannot be had is left out; the stable one cannot be.
    m_origin.setFault(QStringLiteral("/manifest-preview.json"), {.failureCount = 99, .failureStatus = 404});
    EXPECT_EQ(fetchedVersions(), (std::vector<QString>{QStringLiteral("8.4.12"), QStringLiteral("8.3.21")}));
    m_origin.clearFaults();
    m_origin.setFault(QStringLiteral("/manifest.json"), {.failureCount = 99, .failureStatus = 404});
    EXPECT_EQ(outcome([&] { (void)fetchedVersions(); }),
              QStringLiteral(
                  "The PHP download server at packages.kiv.test returned HTTP 404. Try Check for Updates "
                  "again."));
}

TEST_F(ManagedPHPCatalogFetch, DownloadsStaticPHPFilesOnlyFromTheirHosts)
{
    const QString path = QStringLiteral("/v3/php-bin/common/php-8.4.1-cli-linux-x86_64.tar.gz");
    m_origin.publish(path, "archive bytes");
    const auto downloading = [&](const QUrl &url, std::int64_t limit) {
        QByteArray bytes;
        const QString result = outcome([&] {
            bytes = syncWait(ManagedPHPDownload::data(url, staticHosts, limit,
                                                      m_origin.sessionConfiguration(), CancellationToken()));
        });
        return result == QLatin1String("ok") ? QString::fromUtf8(bytes) : result;
    };
    const QUrl onDownloadHost = m_origin.url(path, staticHosts.download);
    EXPECT_EQ(downloading(onDownloadHost, 1'000), QStringLiteral("archive bytes"));
    EXPECT_EQ(downloading(onDownloadHost, 0), QStringLiteral("The PHP download size limit is invalid."));
    EXPECT_EQ(downloading(m_origin.url(path), 0),
              QStringLiteral("PHP downloads must come from the trusted upstream."));
    EXPECT_EQ(downloading(onDownloadHost, 5), QStringLiteral("The PHP download exceeds its size limit."));

    // The download host may hand over to its storage host, and to nowhere else.
    const QString stored = QStringLiteral("/v3/php-bin/common/stored/php.tar.gz");
    m_origin.publish(stored, "stored bytes");
    m_origin.setFault(path, {.redirectTo = m_origin.url(stored, staticHosts.storage)});
    EXPECT_EQ(downloading(onDownloadHost, 1'000), QStringLiteral("stored bytes"));
    m_origin.setFault(path, {.redirectTo = m_origin.url(stored)});
    EXPECT_EQ(downloading(onDownloadHost, 1'000),
              QStringLiteral("The PHP download server at %1 returned HTTP 302. Try Check for Updates again.")
                  .arg(staticHosts.download));
    EXPECT_EQ(m_origin.requestCount(path), 0);
}

} // namespace ManagedPHPCatalogTests
} // namespace
} // namespace kiv
