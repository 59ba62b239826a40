#include "platform/defaults/UserDefaults.h"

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

} // namespace
} // namespace kiv
