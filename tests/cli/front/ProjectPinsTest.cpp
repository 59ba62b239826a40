#include "runtimerules/ProjectPins.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "front/FrontFixture.h"
#include "runtimerules/FrontError.h"

using namespace kiv::front;
using kiv::front::test::TemporaryTree;

namespace {

struct LookupCase
{
    const char *label;
    std::map<std::string, std::string> files; ///< relative path -> content
    Family family;
    std::string directory; ///< relative to the tree
    std::optional<std::string> explicitPin;
    bool includeManifest;
    std::optional<std::string> version; ///< expected pin, nothing for none
    std::string source;                 ///< expected source relative to the tree, "" for none
    std::string error;                  ///< part of the expected error
};

} // namespace

TEST(ProjectPins, FindsPinsInThePartsPrecedence)
{
    const LookupCase cases[] = {
        {"file pin", {{"p/.php-version", "8.2\n"}}, Family::php, "p", {}, true, "8.2", "p/.php-version", ""},
        {"parent folder",
         {{"p/.php-version", "8.3"}, {"p/a/b/x", ""}},
         Family::php,
         "p/a/b",
         {},
         true,
         "8.3",
         "p/.php-version",
         ""},
        {"comments and blanks",
         {{"p/.php-version", "# team pin\n\n  8.2 # lts\r\n\t\n"}},
         Family::php,
         "p",
         {},
         true,
         "8.2",
         "p/.php-version",
         ""},
        {"explicit wins untrimmed",
         {{"p/.php-version", "8.3"}},
         Family::php,
         "p",
         " 8.1 ",
         true,
         " 8.1 ",
         "",
         ""},
        {"blank explicit ignored",
         {{"p/.php-version", "8.3"}},
         Family::php,
         "p",
         " \n",
         true,
         "8.3",
         "p/.php-version",
         ""},
        {"manifest before pin file",
         {{"p/kiv.json", R"({"schemaVersion":2,"phpVersion":"8.3"})"}, {"p/.php-version", "8.4"}},
         Family::php,
         "p",
         {},
         true,
         "8.3",
         "p/kiv.json",
         ""},
        {"manifest left out for sites",
         {{"p/kiv.json", R"({"schemaVersion":2,"phpVersion":"8.3"})"}, {"p/.php-version", "8.4"}},
         Family::php,
         "p",
         {},
         false,
         "8.4",
         "p/.php-version",
         ""},
        {"manifest of the other family",
         {{"p/kiv.json", R"({"schemaVersion":1,"nodeVersion":"20","x":[1]})"},
          {".php-version", "8.1"},
          {"p/q/x", ""}},
         Family::php,
         "p/q",
         {},
         true,
         "8.1",
         ".php-version",
         ""},
        {"inherited manifest name",
         {{"p/marlo.json", R"({"schemaVersion":3,"nodeVersion":"22"})"}},
         Family::node,
         "p",
         {},
         true,
         "22",
         "p/marlo.json",
         ""},
        {"manifest value kept as written",
         {{"p/kiv.json", R"({"schemaVersion":1,"phpVersion":""})"}},
         Family::php,
         "p",
         {},
         true,
         "",
         "p/kiv.json",
         ""},
        {"nvmrc first",
         {{"p/.nvmrc", "lts/iron"}, {"p/.node-version", "22"}},
         Family::node,
         "p",
         {},
         true,
         "lts/iron",
         "p/.nvmrc",
         ""},
        {"bun ignores the manifest",
         {{"p/kiv.json", "not json"}, {"p/.bun-version", "1.2.3"}},
         Family::bun,
         "p",
         {},
         true,
         "1.2.3",
         "p/.bun-version",
         ""},
        {"no pin", {{"p/x", ""}}, Family::php, "p", {}, true, {}, "", ""},
        {"unsupported schema",
         {{"p/kiv.json", R"({"schemaVersion":4,"phpVersion":"8.3"})"}},
         Family::php,
         "p",
         {},
         true,
         {},
         "",
         "/p/kiv.json: Unsupported kiv.json schema version."},
        {"schema beyond 64 bits",
         {{"p/kiv.json", R"({"schemaVersion":18446744073709551617,"phpVersion":"8.3"})"}},
         Family::php,
         "p",
         {},
         true,
         {},
         "",
         "/p/kiv.json: Unsupported kiv.json schema version."},
        {"mistyped manifest key",
         {{"p/kiv.json", R"({"schemaVersion":1,"phpVersion":8.3})"}},
         Family::php,
         "p",
         {},
         true,
         {},
         "",
         "Could not read runtime pins from "},
        {"broken manifest",
         {{"p/kiv.json", R"({"schemaVersion":1,)"}},
         Family::php,
         "p",
         {},
         true,
         {},
         "",
         "Could not read runtime pins from "},
        {"two values",
         {{"p/.php-version", "8.2\n8.3\n"}},
         Family::php,
         "p",
         {},
         true,
         {},
         "",
         "/p/.php-version must contain one version. Comments and blank lines are allowed."},
        {"only comments",
         {{"p/.php-version", "# nothing\n"}},
         Family::php,
         "p",
         {},
         true,
         {},
         "",
         "must contain one version."},
        {"not UTF-8",
         {{"p/.php-version", "8.2\xff"}},
         Family::php,
         "p",
         {},
         true,
         {},
         "",
         "/p/.php-version must contain a UTF-8 version number."},
        {"too large",
         {{"p/.php-version", std::string(4097, ' ') + "8.2"}},
         Family::php,
         "p",
         {},
         true,
         {},
         "",
         ".php-version must be a regular file of at most 4096 bytes."},
    };
    for (const LookupCase &c : cases) {
        SCOPED_TRACE(c.label);
        TemporaryTree tree;
        for (const auto &[relative, content] : c.files) {
            tree.write(relative, content);
        }
        try {
            const std::optional<Pin> pin =
                ProjectPins::find(c.family, tree.path(c.directory), c.explicitPin, c.includeManifest);
            EXPECT_TRUE(c.error.empty()) << "no error";
            ASSERT_EQ(pin.has_value(), c.version.has_value());
            if (pin) {
                EXPECT_EQ(pin->version, *c.version);
                EXPECT_EQ(pin->source, c.source.empty() ? std::nullopt : std::optional(tree.path(c.source)));
            }
        } catch (const FrontError &error) {
            EXPECT_NE(std::string(error.what()).find(c.error), std::string::npos) << error.what();
            EXPECT_FALSE(c.error.empty()) << error.what();
        }
    }
}

TEST(ProjectPins, RefusesPinFilesThatAreNoRegularFiles)
{
    TemporaryTree tree;
    tree.write("elsewhere/version", "8.2");
    std::filesystem::create_directories(tree.path("linked"));
    std::filesystem::create_symlink(tree.path("elsewhere/version"), tree.path("linked/.php-version"));
    std::filesystem::create_directories(tree.path("folder/.php-version"));
    const struct
    {
        const char *project;
        const char *error;
    } cases[] = {
        {"linked", ".php-version must be a regular file, not a symbolic link."},
        {"folder", ".php-version must be a regular file of at most 4096 bytes."},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.project);
        try {
            ProjectPins::find(Family::php, tree.path(c.project), {}, true);
            ADD_FAILURE() << "a pin was read";
        } catch (const FrontError &error) {
            EXPECT_STREQ(error.what(), c.error);
        }
    }
}

TEST(ProjectPins, LimitsHowManyFoldersAreSearched)
{
    // The folders need not exist: a folder that is gone is searched by its path.
    std::string shallow = "/kiv-front-no-such-folder";
    for (int level = 1; level < 200; ++level) {
        shallow += "/a";
    }
    EXPECT_FALSE(ProjectPins::find(Family::php, shallow, {}, true));
    std::string deep = shallow;
    for (int level = 200; level < 300; ++level) {
        deep += "/a";
    }
    try {
        ProjectPins::find(Family::php, deep, {}, true);
        ADD_FAILURE() << "a deep folder was searched to the end";
    } catch (const FrontError &error) {
        EXPECT_STREQ(error.what(), "The project path is too deeply nested to resolve its runtime pin.");
    }
}

namespace {

Installation php(const std::string &version, const std::string &source = "Debian", bool isDefault = false)
{
    return {Family::php, version, "/opt/" + source + "/php" + version, source, isDefault};
}

Installation node(const std::string &version)
{
    return {Family::node, version, "/opt/node" + version, "Debian", false};
}

Installation bun(const std::string &version)
{
    return {Family::bun, version, "/opt/bun" + version, "Debian", false};
}

struct ResolveCase
{
    const char *label;
    std::vector<Installation> installations;
    Family family;
    std::optional<Pin> pin;
    std::string expectedPath; ///< "" with an error or for no result
    std::string error;
};

} // namespace

TEST(ProjectPins, ResolvesPinsStrictly)
{
    const std::string pinFile = "/p/.php-version";
    const ResolveCase cases[] = {
        {"line",
         {php("8.3.1"), php("8.2.7"), php("8.2.12")},
         Family::php,
         Pin{"8.2", pinFile},
         "/opt/Debian/php8.2.12",
         ""},
        {"major is no prefix of a longer number",
         {php("80.1.0"), php("8.4.1")},
         Family::php,
         Pin{"8", {}},
         "/opt/Debian/php8.4.1",
         ""},
        {"v prefix", {php("8.2.7")}, Family::php, Pin{"v8.2", {}}, "/opt/Debian/php8.2.7", ""},
        {"release candidate named",
         {php("8.4.0RC1")},
         Family::php,
         Pin{"8.4.0RC1", {}},
         "/opt/Debian/php8.4.0RC1",
         ""},
        {"KIV first on equal versions",
         {php("8.2.7"), php("8.2.7", "KIV")},
         Family::php,
         Pin{"8.2", {}},
         "/opt/KIV/php8.2.7",
         ""},
        {"default without pin",
         {php("8.3.1"), php("8.2.7", "Debian", true)},
         Family::php,
         {},
         "/opt/Debian/php8.2.7",
         ""},
        {"newest stable without pin",
         {php("8.5.0RC1"), php("8.3.1")},
         Family::php,
         {},
         "/opt/Debian/php8.3.1",
         ""},
        {"nothing installed, no pin", {node("20.1.0")}, Family::php, {}, "", ""},
        {"not installed",
         {php("8.2.7")},
         Family::php,
         Pin{"8.3", pinFile},
         "",
         "PHP 8.3 is pinned in /p/.php-version, but no matching version is installed. Install it in Runtimes "
         "or "
         "change the pin. KIV did not fall back to a different version."},
        {"only a preview of the line",
         {php("8.4.0RC1")},
         Family::php,
         Pin{"8.4", {}},
         "",
         "PHP 8.4 is pinned in KIV, but no matching"},
        {"a path",
         {php("8.2.7")},
         Family::php,
         Pin{"../../x", pinFile},
         "",
         "Unsupported PHP version '../../x' in /p/.php-version. Use an exact, major or minor version."},
        {"a control character",
         {php("8.2.7")},
         Family::php,
         Pin{"8.2\x1b[2J", pinFile},
         "",
         "Unsupported PHP version '8.2\x1b[2J' in /p/.php-version."},
        {"upper-case V",
         {php("8.2.7")},
         Family::php,
         Pin{"V8.2", {}},
         "",
         "Unsupported PHP version 'V8.2' in KIV."},
        {"empty manifest value",
         {php("8.2.7")},
         Family::php,
         Pin{"", {"/p/kiv.json"}},
         "",
         "Unsupported PHP version '' in /p/kiv.json."},
        {"node minor",
         {node("20.10.0"), node("20.1.0")},
         Family::node,
         Pin{"20.1", {}},
         "/opt/node20.1.0",
         ""},
        {"node keyword",
         {node("23.0.0-nightly"), node("22.1.0"), node("20.1.0")},
         Family::node,
         Pin{"Stable", {}},
         "/opt/node22.1.0",
         ""},
        {"node alias",
         {node("22.1.0"), node("20.5.0"), node("20.1.0")},
         Family::node,
         Pin{"lts/Iron", {}},
         "/opt/node20.5.0",
         ""},
        {"node alias not cached",
         {node("20.1.0")},
         Family::node,
         Pin{"lts/hydrogen", {}},
         "",
         "The Node.js alias 'lts/hydrogen' in KIV has no cached upstream release information."},
        {"node alias naming itself",
         {node("20.1.0")},
         Family::node,
         Pin{"lts/Self", {"/p/.nvmrc"}},
         "",
         "Unsupported Node.js version 'lts/Self' in /p/.nvmrc. Use an exact, major or minor version, node, "
         "stable "
         "or lts/<name>."},
        {"node latest",
         {node("20.1.0")},
         Family::node,
         Pin{"latest", {}},
         "",
         "Unsupported Node.js version 'latest' in KIV. Use an exact, major or minor version, node, stable or "
         "lts/<name>."},
        {"bun stable",
         {bun("1.2.0-canary.1"), bun("1.1.9")},
         Family::bun,
         Pin{"stable", {}},
         "/opt/bun1.1.9",
         ""},
        {"bun stable without stable",
         {bun("1.2.0-canary.1")},
         Family::bun,
         Pin{"stable", {}},
         "",
         "No Bun runtime is installed for 'stable' in KIV. Install Bun in Runtimes."},
    };
    const NodeAliases aliases{{"lts/iron", "20"}, {"lts/self", "lts/self"}};
    for (const ResolveCase &c : cases) {
        SCOPED_TRACE(c.label);
        try {
            const std::optional<Installation> installation =
                ProjectPins::resolve(c.installations, c.family, c.pin, aliases);
            EXPECT_TRUE(c.error.empty());
            EXPECT_EQ(installation ? installation->executablePath : "", c.expectedPath);
        } catch (const FrontError &error) {
            EXPECT_FALSE(c.error.empty()) << error.what();
            EXPECT_NE(std::string(error.what()).find(c.error), std::string::npos) << error.what();
        }
    }
}
