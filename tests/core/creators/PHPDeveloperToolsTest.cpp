#include <gtest/gtest.h>

#include <QDir>
#include <QFileInfo>

#include "CreatorsTestSupport.h"
#include "core/creators/PHPDeveloperTools.h"
#include "core/foundation/DataRoot.h"
#include "package-kit/FixturePlaces.h"
#include "package-kit/LoopbackPackageOrigin.h"
#include "support/EventWait.h"
#include "support/TestEnvironment.h"

namespace kiv {
namespace {

QByteArray lockListing(const QByteArray &packages)
{
    return R"({"packages":[)" + packages + R"(],"packages-dev":[{"name":"cpx/cpx","version":"1.0.0"}]})";
}

TEST(PHPDeveloperToolCatalog, NamesToolsAndReadsTheirLockedVersions)
{
    EXPECT_EQ(PHPDeveloperToolCatalog::fromIdentifier(QStringLiteral("cpx")), PHPDeveloperTool::cpx);
    for (const char *text : {"Laravel", "laravel/installer", ""}) {
        EXPECT_EQ(PHPDeveloperToolCatalog::fromIdentifier(QString::fromLatin1(text)), std::nullopt) << text;
    }
    const QString installer = QStringLiteral("laravel/installer");
    struct Case
    {
        const char *label;
        QByteArray lock;
        QString expected;
    };
    const Case cases[] = {
        {"first of two listings",
         lockListing(
             R"({"name":"laravel/installer","version":"v5.12.0"},{"name":"laravel/installer","version":"1.0.0"})"),
         QStringLiteral("5.12.0")},
        {"plain version", lockListing(R"({"name":"laravel/installer","version":"5.12.0"})"),
         QStringLiteral("5.12.0")},
        {"one v only", lockListing(R"({"name":"laravel/installer","version":"vv5"})"), QStringLiteral("v5")},
        {"capital V stays", lockListing(R"({"name":"laravel/installer","version":"V5"})"),
         QStringLiteral("V5")},
        {"only among development packages", lockListing(R"({"name":"other/x","version":"1.0.0"})"),
         QStringLiteral("none")},
        {"no packages key", R"({"packages-dev":[]})", QStringLiteral("json error")},
        {"another element lacks its version",
         lockListing(R"({"name":"laravel/installer","version":"5.12.0"},{"name":"other/x"})"),
         QStringLiteral("json error")},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        std::optional<QString> found;
        const QString result =
            test::outcome([&] { found = PHPDeveloperToolCatalog::version(c.lock, installer); });
        EXPECT_EQ(result == QStringLiteral("ok") ? found.value_or(QStringLiteral("none")) : result,
                  c.expected);
    }
}

TEST(PHPDeveloperToolCatalog, CountsAToolInstalledOnlyWithItsLockAndProgram)
{
    test::TemporaryDataRoot root;
    const DataRoot data(root.path());
    const QString folder = PHPDeveloperToolCatalog::directory(PHPDeveloperTool::laravel, data);
    EXPECT_EQ(folder, root.path() + QStringLiteral("/tools/developer/laravel"));
    const QByteArray lock = lockListing(R"({"name":"laravel/installer","version":"v5.12.0"})");
    test::writeFile(folder + QStringLiteral("/composer.lock"), lock);
    EXPECT_EQ(PHPDeveloperToolCatalog::installedVersion(PHPDeveloperTool::laravel, data), std::nullopt);
    test::writeFile(PHPDeveloperToolCatalog::executable(PHPDeveloperTool::laravel, data), "<?php", 0755);
    EXPECT_EQ(PHPDeveloperToolCatalog::installedVersion(PHPDeveloperTool::laravel, data),
              QStringLiteral("5.12.0"));

    test::writeFile(folder + QStringLiteral("/composer.lock"),
                    lock + QByteArray(4'194'304 - lock.size(), ' '));
    EXPECT_EQ(PHPDeveloperToolCatalog::installedVersion(PHPDeveloperTool::laravel, data),
              QStringLiteral("5.12.0"));
    test::writeFile(folder + QStringLiteral("/composer.lock"),
                    lock + QByteArray(4'194'305 - lock.size(), ' '));
    EXPECT_NE(
        test::outcome([&] { PHPDeveloperToolCatalog::installedVersion(PHPDeveloperTool::laravel, data); }),
        QStringLiteral("ok"));
}

TEST(PHPDeveloperTools, PicksTheNewestStableRelease)
{
    const QString package = QStringLiteral("laravel/installer");
    struct Case
    {
        const char *label;
        QByteArray catalog;
        QString expected;
    };
    const QString none = QStringLiteral("No stable release is available for laravel/installer.");
    const Case cases[] = {
        {"numeric order",
         R"({"packages":{"laravel/installer":[{"version":"v5.1.0"},{"version":"5.2.0-beta1"},{"version":"5.10.0"},{"version":"5.9.3"}]}})",
         QStringLiteral("5.10.0")},
        {"only previews",
         R"({"packages":{"laravel/installer":[{"version":"5.2.0-beta1"},{"version":"dev-main"}]}})", none},
        {"not listed", R"({"packages":{"cpx/cpx":[{"version":"1.0.0"}]}})", none},
        {"no packages", R"({"other":1})", QStringLiteral("json error")},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        QString found;
        const QString result =
            test::outcome([&] { found = PHPDeveloperTools::releaseVersion(c.catalog, package); });
        EXPECT_EQ(result == QStringLiteral("ok") ? found : result, c.expected);
    }
}

/// A manager over a fresh data root whose metadata service is a loopback host and whose
/// Composer finds the tool packages only in the test kit's local repository.
class PHPDeveloperToolsTest : public ::testing::Test
{
protected:
    PHPDeveloperToolsTest()
    {
        const QString repository = test::composerPackages();
        test::writeFile(m_root.filePath(QStringLiteral("tools/composer-home/config.json")),
                        QStringLiteral(R"({"repositories":{"packagist.org":false,"installer":{"type":"path",)"
                                       R"("url":"%1/laravel-installer","options":{"symlink":false}}}})")
                            .arg(repository)
                            .toUtf8());
    }

    std::unique_ptr<PHPDeveloperTools> manager()
    {
        const ReverbManager::Context reverb = test::reverbContext(m_root.path());
        return std::make_unique<PHPDeveloperTools>(PHPDeveloperTools::Context{
            .root = reverb.root,
            .prepareConfiguration = reverb.prepareConfiguration,
            .packagist = m_origin.origin(),
            .session = m_origin.sessionConfiguration(),
        });
    }

    void publish(const QByteArray &versions)
    {
        m_origin.publish(QStringLiteral("/p2/laravel/installer.json"),
                         R"({"packages":{"laravel/installer":[)" + versions + "]}}");
    }

    QStringList workFolders() const
    {
        return QDir(m_root.filePath(QStringLiteral("tools/developer")))
            .entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot);
    }

    test::TemporaryDataRoot m_root;
    QTemporaryDir m_served;
    test::LoopbackPackageOrigin m_origin{m_served.path()};
};

TEST_F(PHPDeveloperToolsTest, ChecksInstallsTheFoundReleaseAndRemoves)
{
    auto tools = manager();
    EXPECT_TRUE(tools->installed().empty());
    publish(R"({"version":"v5.12.0"},{"version":"5.13.0-beta1"})");
    test::awaitWithin(tools->check(PHPDeveloperTool::laravel));
    EXPECT_EQ(tools->latest().at(PHPDeveloperTool::laravel), QStringLiteral("5.12.0"));
    EXPECT_FALSE(tools->hasUpdate(PHPDeveloperTool::laravel));
    EXPECT_EQ(tools->error(), std::nullopt);

    // The installation takes the version the check found and asks nothing more.
    publish(R"({"version":"5.14.0"})");
    const int requests = m_origin.requestCount(QStringLiteral("/p2/laravel/installer.json"));
    test::awaitWithin(
        tools->install(PHPDeveloperTool::laravel, test::debianPHP(), QStringLiteral("/usr/bin/composer")),
        std::chrono::minutes(5));
    EXPECT_EQ(tools->error(), std::nullopt);
    EXPECT_EQ(m_origin.requestCount(QStringLiteral("/p2/laravel/installer.json")), requests);
    EXPECT_EQ(tools->installed().at(PHPDeveloperTool::laravel), QStringLiteral("5.12.0"));
    EXPECT_EQ(workFolders(), QStringList{QStringLiteral("laravel")});
    EXPECT_FALSE(tools->busy());
    EXPECT_EQ(tools->operation(), QString());

    test::awaitWithin(tools->check(PHPDeveloperTool::laravel));
    EXPECT_TRUE(tools->hasUpdate(PHPDeveloperTool::laravel));
    // The local repository has no 5.14.0: Composer's failure is reported, the tool stays.
    test::awaitWithin(
        tools->install(PHPDeveloperTool::laravel, test::debianPHP(), QStringLiteral("/usr/bin/composer")),
        std::chrono::minutes(5));
    EXPECT_TRUE(tools->error().has_value());
    EXPECT_EQ(tools->installed().at(PHPDeveloperTool::laravel), QStringLiteral("5.12.0"));
    EXPECT_EQ(workFolders(), QStringList{QStringLiteral("laravel")});

    tools->remove(PHPDeveloperTool::laravel);
    EXPECT_TRUE(tools->installed().empty());
    tools->remove(PHPDeveloperTool::cpx); // not installed: nothing to do
}

TEST_F(PHPDeveloperToolsTest, ReportsUnusableAnswersAndRuntimes)
{
    auto tools = manager();
    const QString unavailable =
        QStringLiteral("Packagist could not provide Laravel Installer's release information.");
    publish(R"({"version":"5.12.0"})");
    m_origin.setFault(QStringLiteral("/p2/laravel/installer.json"),
                      test::LoopbackPackageOrigin::Fault{.failureCount = 1, .failureStatus = 404});
    test::awaitWithin(tools->check(PHPDeveloperTool::laravel));
    EXPECT_EQ(tools->error(), unavailable);
    QUrl plain = m_origin.url(QStringLiteral("/p2/laravel/installer.json"));
    plain.setScheme(QStringLiteral("http"));
    m_origin.setFault(QStringLiteral("/p2/laravel/installer.json"),
                      test::LoopbackPackageOrigin::Fault{.redirectTo = plain});
    test::awaitWithin(tools->check(PHPDeveloperTool::laravel));
    EXPECT_EQ(tools->error(), unavailable);
    EXPECT_TRUE(tools->latest().empty());
    m_origin.clearFaults();

    test::awaitWithin(tools->install(PHPDeveloperTool::laravel, test::debianPHP(),
                                     m_root.filePath(QStringLiteral("none"))));
    EXPECT_EQ(tools->error(), QStringLiteral("Install PHP and Composer before installing developer tools."));
    EXPECT_TRUE(workFolders().isEmpty());
}

TEST_F(PHPDeveloperToolsTest, CancellingDuringComposerLeavesThePreviousVersion)
{
    test::writeFile(m_root.filePath(QStringLiteral("tools/developer/laravel/composer.lock")),
                    R"({"packages":[{"name":"laravel/installer","version":"5.11.0"}]})");
    test::writeFile(m_root.filePath(QStringLiteral("tools/developer/laravel/vendor/bin/laravel")), "<?php",
                    0755);
    auto tools = manager();
    EXPECT_EQ(tools->installed().at(PHPDeveloperTool::laravel), QStringLiteral("5.11.0"));
    publish(R"({"version":"5.12.0"})");
    const QString slowComposer = m_root.filePath(QStringLiteral("slow-composer.php"));
    test::writeFile(slowComposer, "<?php sleep(60);\n");

    bool cancelled = false;
    test::TriggerWhen whileComposerRuns(
        [&] {
            return tools->operation().startsWith(QStringLiteral("Installing")) && workFolders().size() == 2;
        },
        [&] {
            QCoro::Task<> stopping = tools->cancelAndWait();
            QCoro::connect(std::move(stopping), tools.get(), [&cancelled] { cancelled = true; });
        });
    test::awaitWithin(tools->install(PHPDeveloperTool::laravel, test::debianPHP(), slowComposer));
    ASSERT_TRUE(whileComposerRuns.fired());
    ASSERT_TRUE(test::waitUntil([&] { return cancelled; }));
    EXPECT_EQ(tools->error(), std::nullopt);
    EXPECT_EQ(tools->installed().at(PHPDeveloperTool::laravel), QStringLiteral("5.11.0"));
    EXPECT_EQ(workFolders(), QStringList{QStringLiteral("laravel")});
    EXPECT_EQ(test::outcome([&] { tools->remove(PHPDeveloperTool::cpx); }), QStringLiteral("ok"));
}

} // namespace
} // namespace kiv
