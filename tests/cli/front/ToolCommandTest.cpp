#include "cli/front/ShimCommand.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "front/FrontFixture.h"
#include "runtimerules/FrontError.h"
#include "runtimerules/ShimInventory.h"

using namespace kiv::front;
using kiv::front::test::TemporaryTree;

namespace {

/// A data root with fake runtimes (never run: the builder only looks at them) under `rt/`.
struct ShimFixture
{
    TemporaryTree tree;
    std::string root = tree.folder("data");

    std::string runtime(const std::string &relative)
    {
        return tree.write("rt/" + relative, "#!/bin/sh\n", 0755);
    }
    void inventory(const std::string &json) { tree.write("data/runtime-inventory.json", json); }
    void sites(const std::string &json) { tree.write("data/sites.json", json); }

    RuntimeCommand build(Tool tool, const std::string &relativeFolder,
                         Environment environment = {{"PATH", "/usr/bin"}})
    {
        return buildShimCommand(tool, tree.folder(relativeFolder), root, environment);
    }
    std::string error(Tool tool, const std::string &relativeFolder)
    {
        try {
            build(tool, relativeFolder);
        } catch (const FrontError &failure) {
            return failure.what();
        }
        return "no error";
    }
};

std::string installation(const std::string &family, const std::string &version, const std::string &path,
                         bool isDefault = false)
{
    return R"({"executablePath":")" + path + R"(","family":")" + family + R"(","isDefault":)" +
           (isDefault ? "true" : "false") + R"(,"source":"Debian","version":")" + version + R"("})";
}

} // namespace

TEST(RuntimeCommand, SitePinsComeBeforeProjectPins)
{
    ShimFixture fixture;
    const std::string php82 = fixture.runtime("php82/php");
    const std::string php83 = fixture.runtime("php83/php");
    const std::string php84 = fixture.runtime("php84/php");
    fixture.inventory(R"({"installations":[)" + installation("php", "8.2.1", php82) + "," +
                      installation("php", "8.3.1", php83) + "," + installation("php", "8.4.1", php84, true) +
                      R"(],"nodeAliases":{}})");
    fixture.tree.write("sites/a/.php-version", "8.4");
    fixture.tree.write("sites/a/kiv.json", R"({"schemaVersion":2,"phpVersion":"8.2"})");
    fixture.tree.write("sites/bare/kiv.json", R"({"schemaVersion":2,"phpVersion":"8.3"})");
    fixture.tree.write("sites/bare/.php-version", "8.2");
    fixture.tree.write("sites/nested/inner/.keep", "");
    fixture.tree.write("free/kiv.json", R"({"schemaVersion":2,"phpVersion":"8.3"})");
    std::filesystem::create_directory_symlink(fixture.tree.path("sites/a"), fixture.tree.path("link-to-a"));
    const std::string sites = fixture.tree.root() + "/sites";
    fixture.sites(R"({"other":{"x":[1,2,{"y":null}]},"sites":[)"
                  R"({"path":")" +
                  fixture.tree.root() +
                  R"(/link-to-a","phpVersion":"8.3","name":"a"},)"
                  R"({"path":")" +
                  sites +
                  R"(/bare"},)"
                  R"({"path":")" +
                  sites +
                  R"(/nested","phpVersion":"8.4"},)"
                  R"({"path":")" +
                  sites +
                  R"(/nested\/inner","phpVersion":"8.2"},)"
                  R"({"path":")" +
                  sites + R"(/ne","phpVersion":"8.3"}]})");
    struct Case
    {
        const char *label;
        std::string folder;
        std::string executable;
        std::optional<Pin> pin;
    };
    const Case cases[] = {
        {"site pin over pin file and manifest, site found through its link", "sites/a/src", php83,
         Pin{"8.3", {}}},
        {"site without a pin: pin files, no manifest", "sites/bare", php82,
         Pin{"8.2", fixture.tree.path("sites/bare/.php-version")}},
        {"nested site wins", "sites/nested/inner/deeper", php82, Pin{"8.2", {}}},
        {"outer site", "sites/nested", php84, Pin{"8.4", {}}},
        {"no site: manifest", "free", php83, Pin{"8.3", fixture.tree.path("free/kiv.json")}},
        {"no pin: default", "elsewhere", php84, std::nullopt},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        const RuntimeCommand command = fixture.build(Tool::php, c.folder);
        EXPECT_EQ(command.executable, c.executable);
        EXPECT_EQ(command.pin, c.pin);
        EXPECT_TRUE(command.arguments.empty());
    }
}

TEST(RuntimeCommand, ComposesSearchPathAndLeadingArguments)
{
    ShimFixture fixture;
    const std::string php = fixture.runtime("php/php");
    const std::string node = fixture.runtime("node/node");
    fixture.runtime("node/npm");
    const std::string bun = fixture.runtime("bun/bun");
    const std::string composer = fixture.tree.write("composer.phar", "");
    fixture.inventory(R"({"composerPath":")" + composer + R"(","installations":[)" +
                      installation("php", "8.2.1", php) + "," + installation("node", "20.1.0", node) + "," +
                      installation("bun", "1.2.3", bun) +
                      R"(],"nodeAliases":{"lts/iron":"20"},"unknown":1})");
    fixture.tree.write("project/.nvmrc", "two\nvalues\n");
    const std::string rt = fixture.tree.root() + "/rt";

    const RuntimeCommand phpCommand = fixture.build(Tool::php, "project");
    // A malformed .nvmrc leaves Node.js out of PATH but does not stop php.
    EXPECT_EQ(phpCommand.environment.at("PATH"),
              rt + "/php:" + rt + "/bun:" + fixture.root + "/bin:/usr/bin");
    EXPECT_NE(fixture.error(Tool::node, "project").find(".nvmrc must contain one version."),
              std::string::npos);

    const RuntimeCommand npm = fixture.build(Tool::npm, "elsewhere", {});
    EXPECT_EQ(npm.executable, node);
    EXPECT_EQ(npm.arguments, std::vector<std::string>{rt + "/node/npm"});
    EXPECT_EQ(npm.environment.at("PATH"),
              rt + "/node:" + rt + "/php:" + rt + "/bun:" + fixture.root + "/bin:/usr/bin:/bin");
    EXPECT_EQ(fixture.error(Tool::npx, "elsewhere"),
              "npx is not included with Node.js 20.1.0. Install a Node.js distribution that provides it.");
    EXPECT_EQ(fixture.build(Tool::composer, "elsewhere").arguments, std::vector<std::string>{composer});
    EXPECT_EQ(fixture.error(Tool::laravel, "elsewhere"),
              "Install Laravel Installer in KIV's PHP screen first.");

    const RuntimeCommand bunx = fixture.build(
        Tool::bunx, "elsewhere", {{"PATH", "/usr/bin"}, {"BUN_OPTIONS", "--x"}, {"LD_PRELOAD", "/e.so"}});
    EXPECT_EQ(bunx.arguments, std::vector<std::string>{"x"});
    EXPECT_EQ(bunx.environment.at("BUN_INSTALL"), fixture.root + "/bun-user/1");
    EXPECT_EQ(bunx.environment.count("BUN_OPTIONS"), 0u);
    EXPECT_EQ(bunx.environment.count("LD_PRELOAD"), 0u);
    EXPECT_EQ(bunx.environment.at("PATH"), rt + "/bun:" + rt + "/php:" + rt + "/node:" + fixture.root +
                                               "/bun-user/1/bin:" + fixture.root + "/bin:/usr/bin");
}

TEST(RuntimeCommand, AnAliasNamingItselfStopsOnlyItsOwnFamily)
{
    ShimFixture fixture;
    const std::string php = fixture.runtime("php/php");
    const std::string node = fixture.runtime("node/node");
    fixture.inventory(R"({"installations":[)" + installation("php", "8.2.1", php) + "," +
                      installation("node", "20.1.0", node) + R"(],"nodeAliases":{"lts/a":"lts/a"}})");
    fixture.tree.write("project/.nvmrc", "lts/a\n");
    const std::string rt = fixture.tree.root() + "/rt";

    EXPECT_EQ(fixture.build(Tool::php, "project").environment.at("PATH"),
              rt + "/php:" + fixture.root + "/bin:/usr/bin");
    EXPECT_EQ(fixture.error(Tool::node, "project"),
              "Unsupported Node.js version 'lts/a' in " + fixture.tree.path("project/.nvmrc") +
                  ". Use an exact, major or minor version, node, stable or lts/<name>.");
}

TEST(RuntimeCommand, RefusesWhatCannotBeTrusted)
{
    ShimFixture fixture;
    const std::string inShims = fixture.tree.write("data/shims/php", "#!/bin/sh\n", 0755);
    const std::string foreign = fixture.runtime("Ruru/php");
    fixture.inventory(R"({"installations":[)" + installation("php", "8.2.1", inShims) + "," +
                      installation("node", "20.1.0", foreign) + R"(],"nodeAliases":{}})");
    EXPECT_EQ(fixture.error(Tool::php, "p"), "PHP 8.2.1 is no longer available. Refresh Runtimes in KIV.");
    EXPECT_EQ(fixture.error(Tool::node, "p"),
              "Node.js 20.1.0 is no longer available. Refresh Runtimes in KIV.");
    EXPECT_EQ(fixture.error(Tool::bun, "p"), "Install Bun in KIV before running bun.");

    const std::string sitesRefusal =
        "KIV's site pins could not be read. Open KIV to inspect sites.json before running this command.";
    for (const std::string &registry :
         {std::string(R"({"sites":[{"phpVersion":"8.2"}]})"), std::string("{}"),
          std::string(R"({"sites":[{"path":1}]})"), std::string(R"({"sites":[)")}) {
        SCOPED_TRACE(registry);
        fixture.sites(registry);
        EXPECT_EQ(fixture.error(Tool::php, "p"), sitesRefusal);
    }
    fixture.sites(R"({"sites":[]})" + std::string(8'388'608, ' '));
    EXPECT_EQ(fixture.error(Tool::php, "p"), sitesRefusal);
}

TEST(ShimInventory, ReportsAMissingOrDamagedInventory)
{
    TemporaryTree tree;
    const std::string root = tree.folder("data");
    struct Case
    {
        const char *label;
        std::optional<std::string> content;
        std::string error;
    };
    const std::string unreadable =
        "KIV's runtime inventory could not be read. Open KIV and refresh Runtimes. ";
    const Case cases[] = {
        {"missing", std::nullopt,
         "Open KIV once to discover installed runtimes. Terminal commands then work even while KIV is "
         "closed."},
        {"no aliases", R"({"installations":[]})",
         unreadable + "The inventory lacks \"installations\" or \"nodeAliases\"."},
        {"unknown family",
         R"({"installations":[{"family":"ruby","version":"1","executablePath":"\/x","source":"s"}],"nodeAliases":{}})",
         unreadable + "\u201cruby\u201d is not a runtime family."},
        {"too large", std::string(1'048'577, ' '),
         unreadable + "runtime-inventory.json must be a regular file of at most 1048576 bytes."},
        {"trailing data", R"({"installations":[],"nodeAliases":{}} x)", unreadable},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        std::filesystem::remove(root + "/runtime-inventory.json");
        if (c.content) {
            tree.write("data/runtime-inventory.json", *c.content);
        }
        try {
            ShimInventory::load(root, [](const Installation &) {});
            ADD_FAILURE() << "loaded";
        } catch (const FrontError &error) {
            EXPECT_EQ(std::string(error.what()).substr(0, c.error.size()), c.error);
        }
    }
    tree.write("data/runtime-inventory.json",
               R"({"installations":[{"executablePath":"\/usr\/bin\/php8.2","family":"php","source":"Marlo",)"
               R"("version":"8.2.1"}],"nodeAliases":{"lts\/iron":"20"},"composerPath":null})");
    std::vector<Installation> installations;
    const ShimInventory inventory = ShimInventory::load(
        root, [&installations](const Installation &found) { installations.push_back(found); });
    ASSERT_EQ(installations.size(), 1u);
    EXPECT_EQ(installations[0].executablePath, "/usr/bin/php8.2");
    EXPECT_EQ(installations[0].source, "KIV");
    EXPECT_FALSE(installations[0].isDefault);
    EXPECT_EQ(inventory.nodeAliases.at("lts/iron"), "20");
    EXPECT_FALSE(inventory.composerPath);
}

TEST(ShimInventory, TheLastOfARepeatedKeyCounts)
{
    // As in the app's readers: of a key written twice the last one counts (a null member of a site
    // is no value there), on a first run as on the later ones, which read the copy of the last.
    TemporaryTree tree;
    const std::string root = tree.folder("data");
    const std::string project = tree.folder("sites/app");
    tree.write("data/runtime-inventory.json",
               R"({"installations":[)" + installation("php", "8.3.1", "/opt/php83", true) +
                   R"(],"composerPath":"/opt/a","nodeAliases":{"lts/iron":"18","lts/iron":"20"},)"
                   R"("installations":[)" +
                   installation("php", "8.2.1", "/opt/php82", true) +
                   R"(],"nodeAliases":{"lts/jod":"22"},"composerPath":null})");
    std::vector<std::string> offered;
    const ShimInventory inventory = ShimInventory::load(
        root, [&offered](const Installation &found) { offered.push_back(found.version); });
    EXPECT_EQ(offered, std::vector<std::string>{"8.2.1"});
    EXPECT_EQ(inventory.nodeAliases, (NodeAliases{{"lts/jod", "22"}}));
    EXPECT_FALSE(inventory.composerPath);

    tree.write("data/sites.json", R"({"sites":[{"path":")" + project +
                                      R"(","phpVersion":"8.3"}],"sites":[)"
                                      R"({"path":")" +
                                      project +
                                      R"(","phpVersion":"8.1","phpVersion":"8.2",)"
                                      R"("phpVersion":null,"path":null}]})");
    const std::optional<SitePins> site = matchingSite(root, project);
    ASSERT_TRUE(site);
    EXPECT_EQ(site->phpVersion, "8.2");
}

TEST(RuntimeCommand, AnUnpinnedCompanionIsWhatAChoiceOfAllItsInstallationsPicks)
{
    // The inventory's copy keeps, beside each family's installations, what a choice without a
    // pin picks of them, so a shim reads only the families it must choose among.
    struct Case
    {
        const char *label;
        std::vector<std::string> nodes; ///< version, then "d" for the default
        std::string nvmrc;
        std::optional<std::string> expected; ///< folder of the node on PATH
    };
    const Case cases[] = {
        {"the default, though older", {"18.1.0 d", "22.1.0"}, "", "node-18.1.0"},
        {"no default: the newest stable", {"20.1.0", "22.0.0-rc.1", "19.9.0"}, "", "node-20.1.0"},
        {"only pre-releases, none default: none", {"22.0.0-rc.1"}, "", std::nullopt},
        {"a pin still chooses among all", {"18.1.0", "22.1.0 d"}, "18\n", "node-18.1.0"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        ShimFixture fixture;
        const std::string php = fixture.runtime("php/php");
        std::string installations = installation("php", "8.2.1", php, true);
        for (const std::string &node : c.nodes) {
            const std::string version = node.substr(0, node.find(' '));
            installations += "," + installation("node", version, fixture.runtime("node-" + version + "/node"),
                                                node.ends_with(" d"));
        }
        fixture.inventory(R"({"installations":[)" + installations + R"(],"nodeAliases":{}})");
        if (!c.nvmrc.empty()) {
            fixture.tree.write("project/.nvmrc", c.nvmrc);
        }
        const std::string rt = fixture.tree.root() + "/rt";
        const std::string companion = c.expected ? rt + "/" + *c.expected + ":" : "";
        for (int run = 0; run < 2; ++run) { // the first run reads the file, the second its copy
            EXPECT_EQ(fixture.build(Tool::php, "project").environment.at("PATH"),
                      rt + "/php:" + companion + fixture.root + "/bin:/usr/bin");
        }

        std::vector<Installation> offered;
        const ShimInventory inventory = ShimInventory::load(
            fixture.root, [&offered](const Installation &found) { offered.push_back(found); },
            {true, false, false});
        ASSERT_EQ(offered.size(), 1u);
        EXPECT_EQ(offered[0].family, Family::php);
        EXPECT_FALSE(inventory.unpinnedChoices[static_cast<int>(Family::php)]);
        const std::optional<Installation> &node = inventory.unpinnedChoices[static_cast<int>(Family::node)];
        if (c.nvmrc.empty()) {
            ASSERT_EQ(node.has_value(), c.expected.has_value());
            if (node) {
                EXPECT_EQ(node->executablePath, rt + "/" + *c.expected + "/node");
            }
        }
    }
}

TEST(RuntimeCommand, SitesAreFoundByTheirFolderAmongMany)
{
    ShimFixture fixture;
    const std::string php81 = fixture.runtime("php81/php");
    const std::string php82 = fixture.runtime("php82/php");
    const std::string php83 = fixture.runtime("php83/php");
    const std::string php84 = fixture.runtime("php84/php");
    fixture.inventory(R"({"installations":[)" + installation("php", "8.1.1", php81) + "," +
                      installation("php", "8.2.1", php82) + "," + installation("php", "8.3.1", php83) + "," +
                      installation("php", "8.4.1", php84, true) + R"(],"nodeAliases":{}})");
    const std::string root = fixture.tree.root();
    fixture.tree.folder("sites/linked/src");
    fixture.tree.folder("sites/deep/src");
    fixture.tree.folder("links");
    std::filesystem::create_directory_symlink(root + "/sites/linked", root + "/links/zz-alias");
    std::string sites;
    for (int index = 0; index < 300; ++index) {
        // Neighbours in every folder, named before and after the sites that match.
        fixture.tree.folder("links/other-" + std::to_string(index));
        sites +=
            R"({"path":")" + root + "/links/other-" + std::to_string(index) + R"(","phpVersion":"8.4"},)";
        sites +=
            R"({"path":")" + root + "/sites/other-" + std::to_string(index) + R"(","phpVersion":"8.4"},)";
    }
    fixture.sites(R"({"sites":[)" + sites + R"({"path":")" + root +
                  R"(/sites/app","phpVersion":"8.1"},)"
                  R"({"path":")" +
                  root +
                  R"(/sites/app","phpVersion":"8.3"},)"
                  R"({"path":")" +
                  root +
                  R"(/sites/.\/deep\/\/","phpVersion":"8.2"},)"
                  R"({"path":")" +
                  root + R"(/links/zz-alias","phpVersion":"8.3"}]})");
    fixture.tree.folder("sites/app/src");
    struct Case
    {
        const char *label;
        std::string folder;
        std::string executable;
    };
    const Case cases[] = {
        {"of two sites with the same folder, the first", "sites/app/src", php81},
        {"a folder written with dots and doubled slashes", "sites/deep/src", php82},
        {"through a link among many folders", "sites/linked/src", php83},
        {"no site: the default", "elsewhere", php84},
    };
    for (int run = 0; run < 2; ++run) {
        for (const Case &c : cases) {
            SCOPED_TRACE(c.label);
            EXPECT_EQ(fixture.build(Tool::php, c.folder).executable, c.executable);
        }
    }
}
