#include "core/foundation/KIVIdentity.h"

#include <QDir>

#include <gtest/gtest.h>

#include "platform/defaults/UserDefaults.h"
#include "support/TestEnvironment.h"

namespace kiv {
namespace {

const QString home = QStringLiteral("/home/ada");
const QString ownFolder = QStringLiteral("/home/ada/.local/share/KIV");
const QString siblingFolder = QStringLiteral("/home/ada/.local/share/Marlo");

TEST(KIVIdentity, ChoosesTheDataRootByTheFirstMatchingRule)
{
    struct Case
    {
        const char *label;
        EnvironmentMap environment;
        bool siblingExists;
        QString expected;
        bool customHome;
    };
    const Case cases[] = {
        {"own folder by default", {}, false, ownFolder, false},
        {"sibling folder adopted in place", {}, true, siblingFolder, false},
        {"KIV_HOME wins over everything",
         {{"KIV_HOME", "/data/kiv"}, {"MARLO_HOME", "/data/marlo"}},
         true,
         "/data/kiv",
         true},
        {"empty KIV_HOME counts as unset",
         {{"KIV_HOME", ""}, {"MARLO_HOME", "/data/marlo"}},
         true,
         "/data/marlo",
         true},
        {"both empty fall through", {{"KIV_HOME", ""}, {"MARLO_HOME", ""}}, false, ownFolder, false},
        {"relative value is taken from the current folder",
         {{"KIV_HOME", "relative/root"}},
         false,
         QDir::current().absoluteFilePath("relative/root"),
         true},
        // After a link, ".." leads beside the link's target: only the kernel may resolve it.
        {"parent steps are kept", {{"KIV_HOME", "/data/link/../kiv/./"}}, false, "/data/link/../kiv", true},
        {"parent steps of a relative value are kept",
         {{"MARLO_HOME", "link/../marlo"}},
         false,
         QDir::currentPath() + "/link/../marlo",
         true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        const auto exists = [&c](const QString &path) { return c.siblingExists && path == siblingFolder; };
        EXPECT_EQ(KIVIdentity::dataRoot(home, c.environment, exists), c.expected);
        EXPECT_EQ(KIVIdentity::hasCustomHome(c.environment), c.customHome);
    }
}

TEST(KIVIdentity, ASiblingFolderReachedThroughALinkCountsAsExisting)
{
    const test::FakeHome fakeHome;
    const QTemporaryDir elsewhere;
    QDir().mkpath(fakeHome.filePath(".local/share"));
    ASSERT_TRUE(QFile::link(elsewhere.path(), fakeHome.filePath(".local/share/Marlo")));
    EXPECT_EQ(KIVIdentity::dataRoot(fakeHome.path(), {}), fakeHome.filePath(".local/share/Marlo"));
    QFile::remove(fakeHome.filePath(".local/share/Marlo"));
    EXPECT_EQ(KIVIdentity::dataRoot(fakeHome.path(), {}), fakeHome.filePath(".local/share/KIV"));
}

class PreferenceMigration : public testing::Test
{
protected:
    QTemporaryDir folder;
    UserDefaults own{KIVIdentity::bundleID, folder.filePath("own.conf")};
    UserDefaults sibling{KIVIdentity::legacyBundleID, folder.filePath("sibling.conf")};
};

TEST_F(PreferenceMigration, CopiesMissingKeysOnceAndNeverOverwrites)
{
    own.setValue("lastPage", "services");
    sibling.setValue("lastPage", "sites");
    sibling.setValue("lastSite", "blog");
    sibling.setValue("launchAtLoginPreference", true);
    sibling.setValue(KIVIdentity::migrationCompletedKey, false);
    sibling.sync();

    KIVIdentity::migratePreferences(own, sibling, {});
    EXPECT_EQ(own.value("lastPage")->toString(), "services");
    EXPECT_EQ(own.value("lastSite")->toString(), "blog");
    EXPECT_TRUE(own.isTrue(KIVIdentity::needsLoginRegistrationMigrationKey));
    EXPECT_TRUE(own.isTrue(KIVIdentity::migrationCompletedKey));

    // A second run does nothing, even with new sibling values.
    sibling.setValue("lastService", "redis");
    sibling.sync();
    KIVIdentity::migratePreferences(own, sibling, {});
    EXPECT_FALSE(own.contains("lastService"));
}

TEST_F(PreferenceMigration, AnOwnLoginPreferenceOrANonBooleanOneSetsNoReviewFlag)
{
    own.setValue("launchAtLoginPreference", false);
    sibling.setValue("launchAtLoginPreference", true);
    sibling.sync();
    KIVIdentity::migratePreferences(own, sibling, {});
    EXPECT_FALSE(own.contains(KIVIdentity::needsLoginRegistrationMigrationKey));

    UserDefaults fresh{KIVIdentity::bundleID, folder.filePath("fresh.conf")};
    UserDefaults odd{KIVIdentity::legacyBundleID, folder.filePath("odd.conf")};
    odd.setValue("launchAtLoginPreference", "yes");
    odd.sync();
    KIVIdentity::migratePreferences(fresh, odd, {});
    EXPECT_FALSE(fresh.contains(KIVIdentity::needsLoginRegistrationMigrationKey));
}

TEST_F(PreferenceMigration, DoesNothingWithACustomHome)
{
    sibling.setValue("lastSite", "blog");
    sibling.sync();
    KIVIdentity::migratePreferences(own, sibling, {{"KIV_HOME", "/data/kiv"}});
    EXPECT_FALSE(own.contains("lastSite"));
    EXPECT_FALSE(own.contains(KIVIdentity::migrationCompletedKey));
}

TEST(KIVIdentity, PrefersTheCurrentProjectFileNameThenTheInheritedOne)
{
    const QTemporaryDir folder;
    const QString current = folder.filePath("kiv.json");
    const QString inherited = folder.filePath("marlo.json");
    EXPECT_EQ(KIVIdentity::projectFile(folder.path(), "kiv.json", "marlo.json"), current);
    test::writeFile(inherited, "{}");
    EXPECT_EQ(KIVIdentity::projectFile(folder.path(), "kiv.json", "marlo.json"), inherited);
    test::writeFile(current, "{}");
    EXPECT_EQ(KIVIdentity::projectFile(folder.path(), "kiv.json", "marlo.json"), current);
}

} // namespace
} // namespace kiv
