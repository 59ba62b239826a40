#include "core/foundation/WorkspaceCoexistence.h"

#include <QDir>
#include <QFile>

#include <gtest/gtest.h>

#include "core/foundation/KIVError.h"
#include "support/FakeSiblingApp.h"
#include "support/TestEnvironment.h"

namespace kiv {
namespace {

QString refusalOf(const QString &root)
{
    try {
        WorkspaceCoexistence::require(root);
    } catch (const KIVError &error) {
        return error.message();
    }
    return {};
}

// One test on purpose: the flag it exercises lives for the whole process and is never cleared.
TEST(WorkspaceCoexistence, RefusesWorkOnTheSharedFolderOnceTheSiblingWasSeenUntilRestart)
{
    using Status = WorkspaceCoexistence::Status;
    const test::FakeHome home;
    const QString shared = home.filePath(".local/share/Marlo");
    const QString own = home.filePath(".local/share/KIV");
    QDir().mkpath(shared);
    QDir().mkpath(own);
    const QString linkToShared = home.filePath("shared-link");
    QFile::link(shared, linkToShared);

    EXPECT_EQ(WorkspaceCoexistence::status(shared), Status{});
    EXPECT_EQ(refusalOf(shared), "");

    test::FakeSiblingApp sibling;
    EXPECT_EQ(WorkspaceCoexistence::status(own), Status{}) << "own folder: no conflict while Marlo runs";
    EXPECT_EQ(WorkspaceCoexistence::status(shared), (Status{true, true}));
    EXPECT_EQ(refusalOf(linkToShared),
              "Quit Marlo, then reopen KIV to use your existing projects and databases. "
              "Both apps use the same data folder.");

    sibling.quit();
    EXPECT_EQ(WorkspaceCoexistence::status(shared), (Status{false, true}));
    EXPECT_EQ(refusalOf(shared), WorkspaceCoexistence::guidance);
    EXPECT_EQ(WorkspaceCoexistence::status(own), Status{});
}

TEST(WorkspaceCoexistence, ConflictsOnlyForTheSharedFolderOfThatHome)
{
    EXPECT_TRUE(WorkspaceCoexistence::conflicts("/home/ada/.local/share/Marlo", "/home/ada", {}, true));
    EXPECT_FALSE(WorkspaceCoexistence::conflicts("/home/ada/.local/share/Marlo", "/home/ada", {}, false));
    EXPECT_FALSE(WorkspaceCoexistence::conflicts("/home/ada/.local/share/KIV", "/home/ada", {}, true));
}

} // namespace
} // namespace kiv
