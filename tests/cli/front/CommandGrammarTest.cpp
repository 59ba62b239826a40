#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "cli/front/CommandGrammar.h"
#include "runtimerules/FrontError.h"

using namespace kiv::front;

namespace {

using Words = std::vector<std::string>;
using Arguments = std::map<std::string, std::string>;

const std::string current = "/work/projects";
const std::string home = "/home/ada";

ParsedCommand parse(const Words &words)
{
    return CommandGrammar::parse(words, current, home);
}

std::string refusal(const Words &words)
{
    try {
        parse(words);
    } catch (const FrontError &error) {
        return error.what();
    }
    return "accepted";
}

} // namespace

TEST(CommandGrammar, TranslatesWordsIntoRequests)
{
    struct Case
    {
        Words words;
        std::string command;
        Arguments arguments;
    };
    const std::vector<Case> cases{
        {{"sites"}, "sites.list", {}},
        {{"site"}, "sites.list", {}},
        {{"sites", "list", "extra", "words"}, "sites.list", {}},
        {{"site", "url", "blog"}, "sites.url", {{"site", "blog"}}},
        {{"site", "start", "blog", "--site", "x"}, "sites.start", {{"site", "blog"}}},
        {{"site", "add", "~/Sites/../Sites/blog", "--name", "b"},
         "sites.add",
         {{"path", "/home/ada/Sites/../Sites/blog"}, {"name", "b"}}},
        {{"site", "park", "code/./a"}, "sites.park", {{"path", "/work/projects/code/a"}}},
        {{"site", "export", "blog", "--file", "out/manifest.json"},
         "sites.export",
         {{"site", "blog"}, {"file", "/work/projects/out/manifest.json"}}},
        {{"site", "proxy", "http://127.0.0.1:3000", "--name", "api"},
         "sites.proxy",
         {{"name", "api"}, {"target", "http://127.0.0.1:3000"}}},
        {{"site", "php", "blog", "8.3"}, "sites.php", {{"site", "blog"}, {"version", "8.3"}}},
        {{"--name", "--json", "service", "clone", "db"},
         "services.clone",
         {{"name", "--json"}, {"service", "db"}}},
        {{"capture", "start", "--site", "blog"}, "capture.start", {{"site", "blog"}}},
        {{"capture", "status"}, "capture.status", {}},
        {{"capture", "bridge", "--file", "~/kiv-debug.php"},
         "capture.bridge",
         {{"file", "/home/ada/kiv-debug.php"}}},
        {{"tasks"}, "tasks.list", {}},
        {{"task", "list", "--site", "blog"}, "tasks.list", {{"site", "blog"}}},
        {{"task", "start", "blog", "queue", "--port", "9000"},
         "tasks.start",
         {{"site", "blog"}, {"kind", "queue"}, {"port", "9000"}}},
        {{"share", "start", "blog"}, "sharing.start", {{"site", "blog"}, {"confirmPublic", "yes"}}},
        {{"share", "start-tunnel", "main", "--accept-dashboard"},
         "sharing.start-saved",
         {{"tunnel", "main"}, {"confirmPublic", "yes"}, {"acceptDashboard", "yes"}}},
        {{"shares"}, "sharing.list", {}},
        {{"runtime"}, "runtimes.list", {}},
        {{"runtime", "install", "php", "8.4"}, "runtimes.install", {{"family", "php"}, {"version", "8.4"}}},
        {{"runtime", "composer"}, "runtimes.composer", {}},
        {{"runtime", "default", "php", "8.2.36", "--source", "System"},
         "runtimes.default",
         {{"family", "php"}, {"version", "8.2.36"}, {"source", "System"}}},
        {{"service"}, "services.list", {}},
        {{"service", "add", "redis", "--port", "6380", "--version", "7"},
         "services.add",
         {{"kind", "redis"}, {"port", "6380"}, {"version", "7"}}},
        {{"service", "autostart", "db", "on"}, "services.autostart", {{"service", "db"}, {"enabled", "on"}}},
    };
    for (const Case &item : cases) {
        const ParsedCommand parsed = parse(item.words);
        EXPECT_EQ(parsed.request.command, item.command) << item.words[0];
        EXPECT_EQ(parsed.request.arguments, item.arguments) << parsed.request.command;
        EXPECT_FALSE(parsed.open);
        EXPECT_FALSE(parsed.json);
        EXPECT_EQ(parsed.request.id.size(), 36u);
    }

    const ParsedCommand open = parse({"site", "open", "blog", "--json", "--json"});
    EXPECT_EQ(open.request.command, "sites.url");
    EXPECT_EQ(open.request.arguments, (Arguments{{"site", "blog"}}));
    EXPECT_TRUE(open.open);
    EXPECT_TRUE(open.json);
    EXPECT_NE(parse({"sites"}).request.id, parse({"sites"}).request.id);
    const std::string id = parse({"sites"}).request.id;
    EXPECT_EQ(id.find_first_of("abcdef"), std::string::npos) << id;
}

TEST(CommandGrammar, RefusesWithOneSentenceEach)
{
    const std::string unexpected =
        "Unexpected arguments or options. Run kiv --help for this command's syntax.";
    const std::vector<std::pair<Words, std::string>> cases{
        {{"--json"}, CommandGrammar::usageText},
        {{"sites", "--name"}, "Unknown or incomplete option: --name"},
        {{"frobnicate", "--to", "8"}, "Unknown or incomplete option: --to"},
        {{"sites", "--site", "a", "--site", "b"}, "Duplicate option: --site"},
        {{"share", "start-tunnel", "m", "--accept-dashboard", "--accept-dashboard"},
         "Duplicate option: --accept-dashboard"},
        {{"help", "site"}, "Unknown command. Run kiv --help."},
        {{"capture"}, "Use kiv capture status|start|pause|resume|stop [--site SITE]."},
        {{"capture", "status", "--site", "blog"}, unexpected},
        {{"capture", "bridge"}, "Use kiv capture bridge --file PATH."},
        {{"capture", "bridge", "--site", "blog"}, unexpected},
        {{"capture", "bridge", "x", "--file", "a.php"}, unexpected},
        {{"task"}, unexpected},
        {{"tasks", "list", "x"}, unexpected},
        {{"share"}, unexpected},
        {{"share", "start", "blog", "--accept-dashboard"}, unexpected},
        {{"site", "proxy", "http://127.0.0.1:3000"}, "A proxy needs --name NAME."},
        {{"site", "proxy", "http://127.0.0.1:3000", "--name", ""}, "A proxy needs --name NAME."},
        {{"site", "add"}, "Missing project path. Run kiv --help."},
        {{"site", "php"}, "Missing site. Run kiv --help."},
        {{"site", "php", "blog"}, "Missing version. Run kiv --help."},
        {{"runtime", "install"}, "Missing php, node or bun. Run kiv --help."},
        {{"runtime", "install", "php"}, "Missing version. Run kiv --help."},
        {{"runtime", "install", "php", "8.4", "--to", "8.4.5"}, "Unknown or incomplete option: --to"},
        {{"runtime", "remove", "php", "8.4", "--source", "KIV"}, unexpected},
        {{"service", "autostart", "db"}, "Missing on or off. Run kiv --help."},
        {{"service", "add"}, "Missing service kind. Run kiv --help."},
        {{"site", "frob"}, "Unknown site command. Run kiv --help."},
        {{"task", "restart", "a", "b"}, "Unknown project task command. Run kiv --help."},
        {{"share", "frob"}, "Unknown sharing command. Run kiv --help."},
        {{"runtime", "frob"}, "Unknown runtime command. Run kiv --help."},
        {{"service", "frob"}, "Unknown service command. Run kiv --help."},
        {{"Sites"}, "Unknown command. Run kiv --help."},
    };
    for (const auto &[words, message] : cases) {
        EXPECT_EQ(refusal(words), message) << words[0] << (words.size() > 1 ? " " + words[1] : "");
    }
}
