#include "core/packages/php/PrebuiltPHPDownload.h"

#include <functional>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/foundation/KIVError.h"
#include "core/foundation/StagingFolder.h"
#include "core/foundation/SyncWait.h"
#include "core/php/ManagedPHPExtensionSupport.h"
#include "fixtures/PHPPackageTrees.h"
#include "package-kit/PHPCatalogueFixture.h"
#include "package-kit/TestSigningKey.h"
#include "platform/host/HostPlatform.h"
#include "support/EventWait.h"
#include "support/TestEnvironment.h"

namespace kiv {
namespace {
// The names of the namespace used below stay inside this file.
namespace PrebuiltPHPCacheTests {

using namespace PrebuiltPHPDownload;
namespace Packages = test::PHPPackageFixture;
namespace Catalogue = test::PHPCatalogueFixture;

const QString failedVerification =
    QStringLiteral("The cached PHP package failed verification. KIV will download it again.");

using test::outcome;

/// Every name in `folder`, hidden ones included.
QStringList namesIn(const QString &folder)
{
    return QDir(folder).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                                  QDir::Name);
}

class PHPPackageCache : public testing::Test
{
protected:
    Configuration configuration() const
    {
        return Configuration{.origin = QUrl(QStringLiteral("https://packages.kiv.test/")),
                             .publicKey = m_key.publicKey()};
    }
    QByteArray envelope(const std::vector<Packages::Built> &packages,
                        const QDateTime &generatedAt = QDateTime::currentDateTimeUtc().addSecs(-3600)) const
    {
        std::vector<Package> entries;
        for (const Packages::Built &built : packages) {
            entries.push_back(built.package);
        }
        return m_key.envelope(Catalogue::payload(Catalogue::manifest(entries, generatedAt)));
    }
    Kit import(const Packages::Built &built, const QByteArray &signedData) const
    {
        return syncWait(importLocal(built.package, signedData, built.archive, m_root.path(), configuration(),
                                    CancellationToken()));
    }
    Kit import(const Packages::Built &built) const { return import(built, envelope({built})); }
    QString entry(const QString &version) const { return cachePath(version, m_root.path()); }
    QString verifying(const QString &version) const
    {
        return outcome([&] { (void)cached(version, m_root.path(), configuration()); });
    }
    static const Packages::Built &light(const QString &version, const QString &id = {})
    {
        static std::map<QString, Packages::Built> built;
        const QString key = version + u'/' + id;
        if (!built.contains(key)) {
            built.emplace(key, Packages::build(version, Packages::lightTree(version), id));
        }
        return built.at(key);
    }

    test::TestSigningKey m_key;
    QTemporaryDir m_root;
};

TEST_F(PHPPackageCache, NamesEntriesByVersionAndArchitecture)
{
    EXPECT_EQ(cachePath(QStringLiteral("8.4.1"), QStringLiteral("/data")),
              QStringLiteral("/data/cache/php-extensions/8.4.1-%1-prebuilt-4")
                  .arg(HostPlatform::current().architecture));
}

TEST_F(PHPPackageCache, VerifiesEveryEntryOnEveryRead)
{
    const Packages::Built &built = light(QStringLiteral("8.4.1"));
    const Kit kit = import(built);
    EXPECT_EQ(kit.directory, entry(QStringLiteral("8.4.1")));
    EXPECT_EQ(kit.package, built.package);
    EXPECT_EQ(namesIn(cacheRoot(m_root.path())), QStringList{QFileInfo(kit.directory).fileName()});
    EXPECT_EQ(verifying(QStringLiteral("8.4.1")), QStringLiteral("ok"));
    EXPECT_EQ(verifying(QStringLiteral("8.4.2")), QStringLiteral("system error"));

    struct Case
    {
        const char *label;
        std::function<void(const QString &entry)> damage;
        QString expected;
    };
    const Case cases[] = {
        {"one byte changed",
         [](const QString &folder) {
             QFile file(folder + QStringLiteral("/bin/php"));
             ASSERT_TRUE(file.open(QIODevice::ReadWrite));
             file.seek(100);
             const char byte = file.peek(1).at(0);
             file.putChar(static_cast<char>(byte ^ 1));
         },
         failedVerification},
        {"extra file",
         [](const QString &folder) { test::writeFile(folder + QStringLiteral("/bin/extra"), "x"); },
         failedVerification},
        {"receipt in a sub-folder",
         [](const QString &folder) { test::writeFile(folder + QStringLiteral("/bin/receipt.json"), "{}"); },
         failedVerification},
        {"receipt is a link",
         [](const QString &folder) {
             QFile::rename(folder + QStringLiteral("/receipt.json"),
                           folder + QStringLiteral("/../real.json"));
             QFile::link(folder + QStringLiteral("/../real.json"), folder + QStringLiteral("/receipt.json"));
         },
         QStringLiteral("The PHP receipt is not a regular file.")},
        {"unsigned receipt",
         [](const QString &folder) {
             const QString path = folder + QStringLiteral("/receipt.json");
             ManagedPHPKit::Receipt receipt = ManagedPHPKit::decodeReceipt(receiptData(path));
             receipt.signedManifest.reset();
             test::writeFile(path, ManagedPHPKit::encode(receipt), 0600);
         },
         QStringLiteral("Download a signed KIV PHP package to continue.")},
        {"receipt over 8,000,000 bytes",
         [](const QString &folder) {
             test::writeFile(folder + QStringLiteral("/receipt.json"), QByteArray(8'000'001, ' '), 0600);
         },
         QStringLiteral("receipt.json must be a regular file of at most 8000000 bytes.")},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        import(built);
        c.damage(entry(QStringLiteral("8.4.1")));
        EXPECT_EQ(verifying(QStringLiteral("8.4.1")), c.expected);
        EXPECT_TRUE(QFileInfo::exists(entry(QStringLiteral("8.4.1")) + QStringLiteral("/bin/php")))
            << "a failing entry stays until the next download replaces it";
        QFile::remove(cacheRoot(m_root.path()) + QStringLiteral("/real.json"));
    }
}

TEST_F(PHPPackageCache, KeepsPackagesOfAnExpiredCatalogueUsable)
{
    const Packages::Built &built = light(QStringLiteral("8.4.1"));
    import(built, envelope({built}, QDateTime::currentDateTimeUtc().addDays(-400)));
    EXPECT_EQ(verifying(QStringLiteral("8.4.1")), QStringLiteral("ok"));
}

TEST_F(PHPPackageCache, ListsUsableEntriesNewestFirst)
{
    for (const char *version : {"8.3.12", "8.5.0RC2", "8.4.1"}) {
        import(light(QString::fromLatin1(version)));
    }
    // Folders the listing must pass over, even one holding a valid entry.
    const QString architecture = HostPlatform::current().architecture;
    for (const QString &name : {QStringLiteral("8.1.30-%1-prebuilt-4"), QStringLiteral("8.4-%1-prebuilt-4"),
                                QStringLiteral("8.4.1-%1-prebuilt-3")}) {
        QDir().mkpath(cacheRoot(m_root.path()) + u'/' + name.arg(architecture));
    }
    std::vector<QString> versions;
    for (const Package &package : cachedPackages(m_root.path(), configuration())) {
        versions.push_back(package.phpVersion);
    }
    EXPECT_EQ(versions, (std::vector<QString>{QStringLiteral("8.5.0RC2"), QStringLiteral("8.4.1"),
                                              QStringLiteral("8.3.12")}));
    EXPECT_TRUE(cachedPackages(m_root.filePath(QStringLiteral("missing")), configuration()).empty());
}

TEST_F(PHPPackageCache, ReplacesAnEntryInOneStep)
{
    import(light(QStringLiteral("8.4.1")));
    const Packages::Built &rebuilt = light(QStringLiteral("8.4.1"), QStringLiteral("php-8.4.1-rebuilt"));
    EXPECT_EQ(import(rebuilt).package.id, QStringLiteral("php-8.4.1-rebuilt"));
    EXPECT_EQ(namesIn(cacheRoot(m_root.path())).size(), 1);
}

TEST_F(PHPPackageCache, KeepsThePreviousEntryUntilTheNewOneIsProven)
{
    const Packages::Built &first = light(QStringLiteral("8.4.1"));
    const Packages::Built &second = light(QStringLiteral("8.4.1"), QStringLiteral("php-8.4.1-rebuilt"));
    import(first);

    // A tree proven in its staging folder whose final verification fails: here the configuration
    // given to the promotion does not vouch for its catalogue.
    const auto stageAndPromote = [&](const Configuration &promotion) {
        const StagingFolder staging(cacheRoot(m_root.path()), QStringLiteral(".download-"));
        const QString contents = syncWait(unpack(second.archive, second.package, envelope({second}),
                                                 staging.path(), {}, CancellationToken()));
        return outcome([&] { (void)promote(contents, second.package, m_root.path(), promotion); });
    };
    Configuration otherKey = configuration();
    otherKey.publicKey = test::TestSigningKey().publicKey();
    const QString signatureMessage =
        QStringLiteral("KIV’s PHP catalog signature could not be verified. Nothing was installed.");

    EXPECT_EQ(stageAndPromote(otherKey), signatureMessage);
    EXPECT_EQ(cached(QStringLiteral("8.4.1"), m_root.path(), configuration()).package.id, first.package.id);

    QDir(entry(QStringLiteral("8.4.1"))).removeRecursively();
    EXPECT_EQ(stageAndPromote(otherKey), signatureMessage);
    EXPECT_TRUE(namesIn(cacheRoot(m_root.path())).isEmpty()) << "nothing unproven is left in the cache";

    EXPECT_EQ(stageAndPromote(configuration()), QStringLiteral("ok"));
}

TEST_F(PHPPackageCache, RefusesToChangeTheModulesOfAnInstalledRuntime)
{
    const Packages::Built &installed = light(QStringLiteral("8.4.1"));
    const Kit kit = import(installed);
    // The runtime of 8.4.1 was installed from this entry: it keeps a copy of the kit's receipt.
    const QString runtimeReceipt =
        m_root.filePath(QStringLiteral("runtimes/php/8.4.1/bin/marlo-extensions.json"));
    test::writeFile(runtimeReceipt, receiptData(kit.directory + QStringLiteral("/receipt.json")), 0600);

    const Packages::Built &other = light(QStringLiteral("8.4.1"), QStringLiteral("php-8.4.1-rebuilt"));
    Packages::Tree changedTree = Packages::lightTree(QStringLiteral("8.4.1"));
    changedTree[QStringLiteral("licenses/PHP.txt")].content += "changed\n";
    const Packages::Built changed = Packages::build(QStringLiteral("8.4.1"), changedTree);

    // The same files under another id are harmless; other files are refused and change nothing.
    EXPECT_EQ(outcome([&] { import(other); }), QStringLiteral("ok"));
    EXPECT_EQ(
        outcome([&] { import(changed); }),
        QStringLiteral("PHP 8.4.1 is installed from a different package of this version and still uses its "
                       "extensions. Remove PHP 8.4.1 before replacing its package."));
    EXPECT_EQ(cached(QStringLiteral("8.4.1"), m_root.path(), configuration()).package.id, other.package.id);
    EXPECT_EQ(namesIn(cacheRoot(m_root.path())).size(), 1);
}

} // namespace PrebuiltPHPCacheTests
} // namespace
} // namespace kiv
