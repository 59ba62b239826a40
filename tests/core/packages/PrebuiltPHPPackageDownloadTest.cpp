#include "core/packages/php/PrebuiltPHPDownload.h"

#include <sys/stat.h>

#include <functional>

#include <QDir>
#include <QFile>
#include <QRegularExpression>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include "core/foundation/CancellationError.h"
#include "core/foundation/KIVError.h"
#include "core/foundation/Sha256.h"
#include "core/foundation/SyncWait.h"
#include "fixtures/PHPPackageTrees.h"
#include "package-kit/LoopbackPackageOrigin.h"
#include "package-kit/PHPCatalogueFixture.h"
#include "package-kit/TestSigningKey.h"
#include "package-kit/archives/TarArchiveWriter.h"
#include "support/EventWait.h"
#include "support/TestEnvironment.h"

namespace kiv {
namespace {
// The names of the namespace used below stay inside this file.
namespace PrebuiltPHPPackageDownloadTests {

using namespace PrebuiltPHPDownload;
namespace Packages = test::PHPPackageFixture;
namespace Catalogue = test::PHPCatalogueFixture;

const QString version = QStringLiteral("8.4.1");

using test::outcome;

int permissions(const QString &path)
{
    struct stat status = {};
    return stat(QFile::encodeName(path).constData(), &status) == 0 ? static_cast<int>(status.st_mode & 07777)
                                                                   : -1;
}

const Packages::Built &lightPackage(const QString &id = {})
{
    static std::map<QString, Packages::Built> built;
    if (!built.contains(id)) {
        built.emplace(id, Packages::build(version, Packages::lightTree(version), id));
    }
    return built.at(id);
}

class PHPPackageDownload : public testing::Test
{
protected:
    PHPPackageDownload()
        : m_origin(m_served.path())
    {}

    Configuration configuration() const
    {
        return Configuration{.origin = m_origin.origin(), .publicKey = m_key.publicKey()};
    }
    /// Publishes the archives and a catalogue of `packages`, and returns it as fetched.
    Catalog publish(const std::vector<Packages::Built> &packages,
                    const QDateTime &generatedAt = QDateTime::currentDateTimeUtc().addSecs(-3600))
    {
        std::vector<Package> entries;
        for (const Packages::Built &built : packages) {
            m_origin.publish(built.package.archive.path, built.archive);
            entries.push_back(built.package);
        }
        const Manifest manifest = Catalogue::manifest(entries, generatedAt);
        return Catalog{.manifest = manifest, .signedData = m_key.envelope(Catalogue::payload(manifest))};
    }
    Kit downloadNow(const Package &package, const Catalog &catalog, Progress progress = {},
                    CancellationToken cancel = CancellationToken())
    {
        return syncWait(download(package, catalog, m_root.path(), configuration(),
                                 m_origin.sessionConfiguration(), std::move(progress), std::move(cancel)));
    }
    QStringList cacheNames() const
    {
        return QDir(cacheRoot(m_root.path()))
            .entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot, QDir::Name);
    }
    QString entryName() const { return QFileInfo(cachePath(version, m_root.path())).fileName(); }

    QTemporaryDir m_served;
    QTemporaryDir m_root;
    test::TestSigningKey m_key;
    test::LoopbackPackageOrigin m_origin;
};

TEST_F(PHPPackageDownload, DownloadsProvesAndCachesThePackage)
{
    const Packages::Built &built = lightPackage();
    QStringList reports;
    const Kit kit =
        downloadNow(built.package, publish({built}), [&reports](const QString &text) { reports << text; });

    EXPECT_EQ(kit.package, built.package);
    EXPECT_EQ(kit.directory, cachePath(version, m_root.path()));
    EXPECT_EQ(cacheNames(), QStringList{entryName()});
    EXPECT_EQ(permissions(kit.directory + QStringLiteral("/receipt.json")), 0600);
    EXPECT_EQ(permissions(kit.directory + QStringLiteral("/bin/php-fpm")), 0755);

    ASSERT_GE(reports.size(), 3);
    EXPECT_EQ(reports.first(), QStringLiteral("Downloading PHP 8.4.1 and extensions…"));
    EXPECT_EQ(reports.last(), QStringLiteral("Verifying PHP 8.4.1 and extensions…"));
    const QRegularExpression transfer(
        QStringLiteral("^Downloading PHP 8\\.4\\.1 · \\d+\\.\\d of (\\d+\\.\\d) MB…$"));
    for (const QString &report : reports.mid(1, reports.size() - 2)) {
        const QRegularExpressionMatch match = transfer.match(report);
        ASSERT_TRUE(match.hasMatch()) << report.toStdString();
        EXPECT_EQ(match.captured(1), QString::number(built.archive.size() / 1e6, 'f', 1));
    }

    // Downloading the version again replaces the entry in one step.
    const Packages::Built &rebuilt = lightPackage(QStringLiteral("php-8.4.1-rebuilt"));
    EXPECT_EQ(downloadNow(rebuilt.package, publish({rebuilt})).package.id, rebuilt.package.id);
    EXPECT_EQ(cacheNames(), QStringList{entryName()});
}

TEST_F(PHPPackageDownload, RefusesWhatTheCatalogueDoesNotVouchForAndLeavesTheCacheAlone)
{
    const Packages::Built &built = lightPackage();
    downloadNow(built.package, publish({built}));
    const Packages::Built &next = lightPackage(QStringLiteral("php-8.4.1-next"));

    Packages::Tree extraTree = Packages::lightTree(version);
    extraTree.emplace(QStringLiteral("bin/extra"), Packages::TreeFile{"x"});
    Packages::Built extra = Packages::build(version, extraTree, QStringLiteral("php-8.4.1-extra"));
    extra.package.files.erase(QStringLiteral("bin/extra")); // the catalogue does not list the extra file

    struct Case
    {
        const char *label;
        std::function<void(Catalog &catalog, Package &package)> prepare;
        QString expected;
    };
    const Case cases[] = {
        {"package differs from its entry",
         [&](Catalog &catalog, Package &package) {
             catalog = publish({next});
             package.files[QStringLiteral("bin/php")] = QString(64, u'0');
         },
         QStringLiteral("This PHP download is not compatible with this computer.")},
        {"catalogue expired",
         [&](Catalog &catalog, Package &) {
             catalog = publish({next}, QDateTime::currentDateTimeUtc().addDays(-40));
         },
         QStringLiteral("KIV’s PHP catalog is expired or incompatible. Check for Updates to try again.")},
        {"archive one byte short",
         [&](Catalog &catalog, Package &) {
             catalog = publish({next});
             m_origin.publish(next.package.archive.path, next.archive.chopped(1));
         },
         QStringLiteral("The PHP download failed its signed checksum check. Nothing was installed.")},
        {"archive one byte long",
         [&](Catalog &catalog, Package &) {
             catalog = publish({next});
             m_origin.publish(next.package.archive.path, next.archive + 'x');
         },
         QStringLiteral("The PHP download exceeds its size limit.")},
        {"archive with a file the catalogue does not list",
         [&](Catalog &catalog, Package &package) {
             catalog = publish({extra});
             package = extra.package;
         },
         QStringLiteral("The PHP download contains changed or unexpected files. Nothing was installed.")},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        Catalog catalog;
        Package package = next.package;
        c.prepare(catalog, package);
        EXPECT_EQ(outcome([&] { downloadNow(package, catalog); }), c.expected);
        EXPECT_EQ(cacheNames(), QStringList{entryName()});
        EXPECT_EQ(cached(version, m_root.path(), configuration()).package.id, built.package.id);
    }
}

TEST_F(PHPPackageDownload, StopsWhenCancelledDuringTheTransfer)
{
    const Packages::Built &built = lightPackage();
    const Catalog catalog = publish({built});
    m_origin.setFault(QStringLiteral("/") + built.package.archive.path, {.stallAfter = 1'000});
    CancellationToken cancel;
    const auto cancelOnTransfer = [cancel](const QString &text) {
        if (text.contains(QStringLiteral(" of "))) {
            cancel.cancel();
        }
    };
    EXPECT_EQ(outcome([&] { downloadNow(built.package, catalog, cancelOnTransfer, cancel); }),
              QStringLiteral("cancelled"));
    EXPECT_TRUE(cacheNames().isEmpty());
}

TEST_F(PHPPackageDownload, UnpackChecksTheArchiveItIsGiven)
{
    const Packages::Built &built = lightPackage();
    QTemporaryDir stage;
    for (const QByteArray &archive : {built.archive.chopped(1), built.archive + 'x'}) {
        EXPECT_EQ(outcome([&] {
                      syncWait(unpack(archive, built.package, {}, stage.path(), {}, CancellationToken()));
                  }),
                  QStringLiteral("The PHP package failed its signed checksum check. Nothing was installed."));
    }
    EXPECT_TRUE(QDir(stage.path()).isEmpty());
}

TEST_F(PHPPackageDownload, SpeaksOfTheDownloadForALinkInsideIt)
{
    // A link that stays inside the tree passes the archive proof; the tree check then refuses it
    // as part of this download, not of the extension cache the same walk also reads.
    std::vector<test::TarEntry> entries;
    for (const auto &[path, file] : Packages::lightTree(version)) {
        entries.push_back({.name = path.toUtf8(), .content = file.content, .mode = file.mode});
    }
    entries.push_back(
        {.name = "bin/php-link", .type = test::TarEntry::Type::SymbolicLink, .linkTarget = "php"});
    const QByteArray archive = test::gzipTarArchive(entries);
    Package package = lightPackage().package;
    package.archive.size = archive.size();
    package.archive.sha256 = Sha256::hexDigest(archive);
    QTemporaryDir stage;
    EXPECT_EQ(
        outcome([&] { syncWait(unpack(archive, package, {}, stage.path(), {}, CancellationToken())); }),
        QStringLiteral("The PHP download contains changed or unexpected files. Nothing was installed."));
}

TEST_F(PHPPackageDownload, ImportsLocalPackagesWithTheSameChecks)
{
    const Packages::Built &built = lightPackage();
    const QByteArray signedData = publish({built}).signedData;
    const auto importing = [&](const Package &package, const QByteArray &archive) {
        return outcome([&] {
            syncWait(importLocal(package, signedData, archive, m_root.path(), configuration(),
                                 CancellationToken()));
        });
    };
    Package changed = built.package;
    changed.minimumMacOS = QStringLiteral("999.0");
    EXPECT_EQ(importing(changed, built.archive), QStringLiteral("This local PHP package is incompatible."));
    EXPECT_EQ(importing(built.package, built.archive.chopped(1)),
              QStringLiteral("The PHP package failed its signed checksum check. Nothing was installed."));
    EXPECT_TRUE(cacheNames().isEmpty());
    EXPECT_EQ(importing(built.package, built.archive), QStringLiteral("ok"));
    EXPECT_EQ(cacheNames(), QStringList{entryName()});
    EXPECT_EQ(m_origin.requests().size(), 0u);
}

TEST_F(PHPPackageDownload, KeepsALocalSelectionOffTheNetwork)
{
    const Packages::Built &built = lightPackage();
    const Catalog catalog = publish({built});
    syncWait(importLocal(built.package, catalog.signedData, built.archive, m_root.path(), configuration(),
                         CancellationToken()));
    const LocalSelection selection{
        .root = m_root.path() + QStringLiteral("/./"), .version = version, .packageID = built.package.id};
    const auto selecting = [&](const QString &root, const QString &wanted, const std::optional<QString> &id) {
        return outcome([&] { (void)selectedKit(selection, root, wanted, id, configuration()); });
    };
    const QString different = QStringLiteral(
        "This local PHP update requested a different runtime package. Nothing was downloaded.");
    EXPECT_EQ(selecting(m_root.path(), version, built.package.id), QStringLiteral("ok"));
    EXPECT_EQ(selecting(m_root.path(), version, std::nullopt), QStringLiteral("ok"));
    EXPECT_EQ(selecting(m_served.path(), version, std::nullopt), different);
    EXPECT_EQ(selecting(m_root.path(), QStringLiteral("8.4.2"), std::nullopt), different);
    EXPECT_EQ(selecting(m_root.path(), version, QStringLiteral("php-other")), different);

    EXPECT_EQ(outcome([&] {
                  syncWait(fetch(Channel::stable, configuration(), m_origin.sessionConfiguration(), selection,
                                 CancellationToken()));
              }),
              QStringLiteral("A local PHP update cannot fetch the online catalog."));
    EXPECT_EQ(m_origin.requests().size(), 0u);

    // A download of another package of the version replaces the imported one.
    const Packages::Built &other = lightPackage(QStringLiteral("php-8.4.1-other"));
    downloadNow(other.package, publish({other}));
    EXPECT_EQ(selecting(m_root.path(), version, std::nullopt),
              QStringLiteral("The verified local PHP package changed. Review the update again."));
}

} // namespace PrebuiltPHPPackageDownloadTests
} // namespace
} // namespace kiv
