#include "runtimerules/ShimCopy.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <vector>

#include "front/FrontFixture.h"
#include "runtimerules/FrontError.h"
#include "runtimerules/ShimInventory.h"

using namespace kiv::front;
using kiv::front::test::TemporaryTree;

namespace {

/// The wall clock as it will read two seconds from now. Copies are made only of files that have
/// not changed for two seconds: to this clock, every file written so far has settled.
std::optional<std::uint64_t> twoSecondsLater()
{
    const std::optional<std::uint64_t> now = ShimCopy::wallClock();
    return now ? std::optional(*now + 2) : std::nullopt;
}

struct CacheFixture
{
    TemporaryTree tree;
    std::string root = tree.folder("data");
    std::string project = tree.folder("sites/app/src");
    std::string cache = tree.path("data/cache/site-pins");
    ShimCopy::Clock clock = ShimCopy::wallClock;

    /// A registry whose one matching site pins `php`, among others padded like real records;
    /// `settled`, it is looked up as it would be two seconds later.
    void registry(const std::string &php, bool settled = true)
    {
        std::string sites;
        for (int index = 0; index < 50; ++index) {
            sites += R"({"path":")" + tree.path("sites/other-" + std::to_string(index)) +
                     R"(","phpVersion":"8.1","environment":{"PADDING":"xxxxxxxx"}},)";
        }
        tree.write("data/sites.json", R"({"sites":[)" + sites + R"({"path":")" + tree.path("sites/app") +
                                          R"(","phpVersion":")" + php +
                                          R"(","nodeVersion":null}],"version":3})");
        clock = settled ? ShimCopy::Clock(twoSecondsLater) : ShimCopy::Clock(ShimCopy::wallClock);
    }
    std::optional<std::string> phpPin() const
    {
        const std::optional<SitePins> site = matchingSite(root, project, clock);
        return site ? site->phpVersion : std::nullopt;
    }
    std::string cacheBytes() const
    {
        std::ifstream file(cache, std::ios::binary);
        return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
    }
    void writeCache(const std::string &bytes, mode_t mode = 0600) const
    {
        std::filesystem::remove(cache);
        tree.write("data/cache/site-pins", bytes, mode);
    }
};

} // namespace

TEST(ShimCopy, AnswersLikeTheRegistryAndFollowsEveryChangeOfIt)
{
    CacheFixture fixture;
    fixture.registry("8.2");
    EXPECT_EQ(fixture.phpPin(), "8.2");
    ASSERT_TRUE(std::filesystem::is_regular_file(fixture.cache));
    EXPECT_EQ(std::filesystem::status(fixture.tree.path("data/cache")).permissions() &
                  std::filesystem::perms::all,
              std::filesystem::perms::owner_all);
    EXPECT_EQ(fixture.phpPin(), "8.2"); // from the copy
    const std::string firstCopy = fixture.cacheBytes();

    // Rewritten in place with a text of the same length: the change time tells it apart, and a
    // registry changed a moment ago is not copied yet.
    fixture.registry("8.4", false);
    EXPECT_EQ(fixture.phpPin(), "8.4");
    EXPECT_EQ(fixture.cacheBytes(), firstCopy);
    EXPECT_EQ(fixture.phpPin(), "8.4");

    // A registry damaged after its copy was made is refused, not answered from the copy.
    fixture.tree.write("data/sites.json", R"({"sites":[)");
    EXPECT_THROW(fixture.phpPin(), FrontError);
}

TEST(ShimCopy, ReadsTheRegistryAgainWhenTheCopyIsDamagedOrNotOnlyOurs)
{
    CacheFixture fixture;
    fixture.registry("8.2");
    ASSERT_EQ(fixture.phpPin(), "8.2");
    const std::string good = fixture.cacheBytes();
    ASSERT_NE(good.find("8.2"), std::string::npos);
    std::string forged = good;
    forged.replace(forged.rfind("8.2"), 3, "7.4");

    struct Case
    {
        const char *label;
        std::string bytes;
        mode_t mode;
    };
    const Case cases[] = {
        {"empty", "", 0600},
        {"header only", good.substr(0, 40), 0600},
        {"cut in the last record", good.substr(0, good.size() - 2), 0600},
        {"bytes after the last record", good + "x", 0600},
        {"another format", "KIV site pins 9\n" + good.substr(16), 0600},
        {"a copy others may change", forged, 0664},
        {"a copy anyone may change", forged, 0666},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        fixture.writeCache(c.bytes, c.mode);
        EXPECT_EQ(fixture.phpPin(), "8.2");
    }
    // A copy of this account that only it may change is its own record of the same registry.
    fixture.writeCache(forged);
    EXPECT_EQ(fixture.phpPin(), "7.4");

    // A link in place of the copy is not followed.
    fixture.writeCache(good);
    std::filesystem::rename(fixture.cache, fixture.tree.path("forged"));
    fixture.tree.write("forged", forged, 0600);
    std::filesystem::create_symlink(fixture.tree.path("forged"), fixture.cache);
    EXPECT_EQ(fixture.phpPin(), "8.2");
}

TEST(ShimCopy, LeavesNoCopyInAFolderOthersMayChange)
{
    CacheFixture fixture;
    fixture.registry("8.2");
    const std::string folder = fixture.tree.folder("data/cache");
    std::filesystem::permissions(folder, std::filesystem::perms::all);
    EXPECT_EQ(fixture.phpPin(), "8.2");
    EXPECT_FALSE(std::filesystem::exists(fixture.cache));
    EXPECT_TRUE(std::filesystem::is_empty(folder));
}

namespace {

struct Loaded
{
    std::vector<Installation> installations;
    std::optional<std::string> composerPath;
    NodeAliases nodeAliases;

    friend bool operator==(const Loaded &, const Loaded &) = default;
};

Loaded loadInventory(const std::string &root, const ShimCopy::Clock &clock = ShimCopy::wallClock)
{
    Loaded loaded;
    const ShimInventory inventory = ShimInventory::load(
        root, [&loaded](const Installation &installation) { loaded.installations.push_back(installation); },
        ShimInventory::allFamilies, clock);
    loaded.composerPath = inventory.composerPath;
    loaded.nodeAliases = inventory.nodeAliases;
    return loaded;
}

} // namespace

TEST(ShimCopy, TheInventoryCopyAnswersLikeTheInventory)
{
    TemporaryTree tree;
    const std::string root = tree.folder("data");
    const auto inventory = [&tree](const std::string &phpPath) {
        tree.write(
            "data/runtime-inventory.json",
            R"({"composerPath":"/usr/bin/composer","installations":[)"
            R"({"executablePath":")" +
                phpPath +
                R"(","family":"php","isDefault":true,"source":"Marlo","version":"8.2.1"},)"
                R"({"executablePath":"/opt/node","family":"node","isDefault":null,"source":"System","version":"20.1.0"},)"
                R"({"executablePath":"/opt/bun","family":"bun","source":"KIV","version":"1.1.0","extra":[1]}],)"
                R"("nodeAliases":{"lts/iron":"20.1.0"},"schemaVersion":1})");
    };
    inventory("/opt/php-a");
    const Loaded fromFile = loadInventory(root, twoSecondsLater);
    ASSERT_EQ(fromFile.installations.size(), 3U);
    EXPECT_EQ(fromFile.installations.front().source, "KIV");
    EXPECT_EQ(fromFile.composerPath, "/usr/bin/composer");
    const std::string copy = tree.path("data/cache/runtime-inventory");
    ASSERT_TRUE(std::filesystem::is_regular_file(copy));
    EXPECT_EQ(loadInventory(root), fromFile);

    // A damaged copy is read past; a changed inventory is read again.
    std::filesystem::resize_file(copy, std::filesystem::file_size(copy) - 1);
    EXPECT_EQ(loadInventory(root), fromFile);
    inventory("/opt/php-b");
    EXPECT_EQ(loadInventory(root).installations.front().executablePath, "/opt/php-b");
}

TEST(ShimCopy, TheLinksOfASitesFolderAreCopiedUntilTheFolderChanges)
{
    TemporaryTree tree;
    const std::string root = tree.folder("data");
    tree.folder("work/app/src");
    tree.folder("work/other/src");
    tree.folder("real/projects/named/src");
    std::filesystem::create_directory_symlink(tree.path("real"), tree.path("via"));
    std::string sites;
    for (int index = 0; index < 20; ++index) {
        sites += R"({"path":")" + tree.folder("via/projects/site-" + std::to_string(index)) +
                 R"(","phpVersion":"8.1"},)";
    }
    tree.write("data/sites.json", R"({"sites":[)" + sites + R"({"path":")" +
                                      tree.path("via/projects/linked") +
                                      R"(","phpVersion":"8.3"},{"path":")" + tree.path("via/projects/named") +
                                      R"(","phpVersion":"8.4"}]})");
    // A lookup at once, which copies nothing changed in the last two seconds, or two seconds later.
    const auto pin = [&](const std::string &folder, const ShimCopy::Clock &clock = ShimCopy::wallClock) {
        const std::optional<SitePins> site = matchingSite(root, tree.path(folder), clock);
        return site ? site->phpVersion : std::nullopt;
    };
    const auto pinLater = [&](const std::string &folder) { return pin(folder, twoSecondsLater); };
    const auto linksCopied = [&tree] {
        for (const auto &entry : std::filesystem::directory_iterator(tree.path("data/cache"))) {
            if (entry.path().filename().string().rfind("site-links-", 0) == 0) {
                return true;
            }
        }
        return false;
    };
    EXPECT_EQ(pinLater("work/app/src"), std::nullopt);
    EXPECT_TRUE(linksCopied());

    struct Step
    {
        const char *label;
        std::function<void()> change;
        std::string folder;
        std::optional<std::string> php;
    };
    const Step steps[] = {
        {"a link made after the copy",
         [&] {
             std::filesystem::create_directory_symlink(tree.path("hop"), tree.path("real/projects/linked"));
             std::filesystem::create_directory_symlink(tree.path("work/app"), tree.path("hop"));
         },
         "work/app/src", "8.3"},
        {"the link, copied now, leads elsewhere through the link it names",
         [&] {
             ASSERT_EQ(pinLater("work/app/src"), "8.3");
             std::filesystem::remove(tree.path("hop"));
             std::filesystem::create_directory_symlink(tree.path("work/other"), tree.path("hop"));
         },
         "work/other/src", "8.3"},
        {"nor does it hold its old folder", [] {}, "work/app/src", std::nullopt},
        {"the link replaced by a folder",
         [&] {
             std::filesystem::remove(tree.path("real/projects/linked"));
             tree.folder("real/projects/linked");
         },
         "work/other/src", std::nullopt},
        {"a site by its folder's name, the folder holding it moved beneath a link",
         [&] {
             ASSERT_EQ(pinLater("real/projects/named/src"), "8.4");
             std::filesystem::rename(tree.path("real"), tree.path("moved"));
             std::filesystem::remove(tree.path("via"));
             std::filesystem::create_directory_symlink(tree.path("moved"), tree.path("via"));
         },
         "moved/projects/named/src", "8.4"},
    };
    for (const Step &step : steps) {
        SCOPED_TRACE(step.label);
        step.change();
        EXPECT_EQ(pin(step.folder), step.php);
    }
}
