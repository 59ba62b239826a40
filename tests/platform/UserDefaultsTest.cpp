#include "platform/defaults/UserDefaults.h"

#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace kiv {
namespace {

TEST(UserDefaults, KeepsValuesAcrossInstancesAndRecognisesStoredBooleans)
{
    const QTemporaryDir folder;
    const QString file = folder.filePath("com.qon.kiv.conf");
    {
        UserDefaults defaults("com.qon.kiv", file);
        defaults.setValue("flag", true);
        defaults.setValue("off", false);
        defaults.setValue("word", "true story");
        defaults.setValue("page", "sites");
    }
    const UserDefaults reopened("com.qon.kiv", file);
    EXPECT_TRUE(reopened.isTrue("flag"));
    EXPECT_FALSE(reopened.isTrue("off"));
    EXPECT_FALSE(reopened.isTrue("word"));
    EXPECT_FALSE(reopened.isTrue("missing"));
    EXPECT_EQ(reopened.value("page")->toString(), "sites");
    EXPECT_EQ(reopened.value("missing"), std::nullopt);
    EXPECT_EQ(reopened.snapshot().keys(), QStringList({"flag", "off", "page", "word"}));
}

// Forgetting is for the app's removal: the file goes, and what the closing window writes after it
// (its size, the last page) does not bring the file back.
TEST(UserDefaults, ForgettingEverythingRemovesTheFileForGood)
{
    const QTemporaryDir folder;
    const QString file = folder.filePath("com.qon.kiv.conf");
    {
        UserDefaults defaults("com.qon.kiv", file);
        defaults.setValue("page", "sites");
        defaults.sync();
        ASSERT_TRUE(QFile::exists(file));
        defaults.removeAll();
        EXPECT_FALSE(QFile::exists(file));
        defaults.setValue("windowGeometry", QByteArray("geometry"));
        defaults.remove("page");
        EXPECT_FALSE(defaults.contains("windowGeometry"));
    }
    EXPECT_FALSE(QFile::exists(file));
}

} // namespace
} // namespace kiv
