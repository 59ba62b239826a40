#include "runtimerules/BunEnvironment.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>

#include "front/FrontFixture.h"
#include "runtimerules/FrontError.h"

using namespace kiv::front;

TEST(BunEnvironment, PointsBunAtPrivateFoldersPerMajorVersion)
{
    const Environment environment = BunEnvironment::environment(
        "/R", "1.2.3",
        {{"DYLD_INSERT_LIBRARIES", "x"}, {"BUN_OPTIONS", "--y"}, {"BUN_INSTALL", "/old"}, {"HOME", "/h"}});
    const Environment expected{
        {"BUN_INSTALL", "/R/bun-user/1"},
        {"BUN_INSTALL_BIN", "/R/bun-user/1/bin"},
        {"BUN_INSTALL_GLOBAL_DIR", "/R/bun-user/1/global"},
        {"BUN_INSTALL_CACHE_DIR", "/R/bun-user/1/cache"},
        {"BUN_RUNTIME_TRANSPILER_CACHE_PATH", "/R/bun-user/1/transpiler-cache"},
        {"BUN_DISABLE_UPGRADE_CHECK", "1"},
        {"HOME", "/h"},
    };
    EXPECT_EQ(environment, expected);
    EXPECT_EQ(BunEnvironment::userFolder("/R", "1.1.30"), BunEnvironment::userFolder("/R", "1.2.3"));
    EXPECT_EQ(BunEnvironment::userFolder("/R", "2.0.0"), "/R/bun-user/2");
}

TEST(BunEnvironment, FindsTheProjectFolderInBunsOptions)
{
    struct Case
    {
        std::vector<std::string> words;
        std::string folder;
    };
    const Case cases[] = {
        {{"--cwd", "sub/app", "run", "dev"}, "/p/sub/app"},
        {{"--cwd=/abs", "test"}, "/abs"},
        {{"run", "--cwd", "x"}, "/p"},
        {{"-e", "code", "--cwd", ".."}, "/"},
        {{"--cwd"}, "/p"},
        {{"--cwd", "a", "--cwd=b"}, "/p/b"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.words.size());
        EXPECT_EQ(BunEnvironment::projectDirectory(c.words, "/p"), c.folder);
    }
}

TEST(BunEnvironment, RefusesSelfUpgradeOfAManagedBun)
{
    struct Case
    {
        std::vector<std::string> words;
        Tool tool;
        bool managed;
        bool refused;
    };
    const Case cases[] = {
        {{"upgrade"}, Tool::bun, true, true},
        {{"run", "upgrade"}, Tool::bun, true, false},
        {{"--watch", "upgrade"}, Tool::bun, true, true},
        {{"--config", "upgrade", "run"}, Tool::bun, true, false},
        {{"--frobnicate", "run", "upgrade"}, Tool::bun, true, true},
        {{"upgrade"}, Tool::bunx, true, false},
        {{"upgrade"}, Tool::bun, false, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.words.front() + " " + std::to_string(c.words.size()));
        bool refused = false;
        try {
            BunEnvironment::validate(c.words, c.tool, c.managed);
        } catch (const FrontError &error) {
            refused = true;
            EXPECT_STREQ(error.what(),
                         "Bun is managed by KIV. Check for Updates in Bun, or use kiv runtime install "
                         "bun stable for a signed download.");
        }
        EXPECT_EQ(refused, c.refused);
    }
}

TEST(BunEnvironment, PreparesOwnedPrivateFolders)
{
    kiv::front::test::TemporaryTree tree;
    const std::string root = tree.path("data");
    for (const char *version : {"1.2", "v1.2.3", "1.2.3-canary"}) {
        SCOPED_TRACE(version);
        EXPECT_THROW(BunEnvironment::prepareDirectories(root, version), FrontError);
    }
    EXPECT_FALSE(std::filesystem::exists(root + "/bun-user"));
    BunEnvironment::prepareDirectories(root, "1.2.3");
    BunEnvironment::prepareDirectories(root, "1.2.3");
    for (const char *folder : {"", "/bin", "/global", "/cache", "/transpiler-cache"}) {
        struct stat status = {};
        ASSERT_EQ(lstat((root + "/bun-user/1" + folder).c_str(), &status), 0) << folder;
        EXPECT_TRUE(S_ISDIR(status.st_mode));
        EXPECT_EQ(status.st_mode & 0777, 0700u);
    }
    std::filesystem::create_directories(root + "/elsewhere");
    std::filesystem::create_directory_symlink(root + "/elsewhere", root + "/bun-user/2");
    EXPECT_THROW(BunEnvironment::prepareDirectories(root, "2.0.0"), FrontError);
    chmod((root + "/bun-user/1/cache").c_str(), 0777);
    EXPECT_THROW(BunEnvironment::prepareDirectories(root, "1.0.0"), FrontError);
}
