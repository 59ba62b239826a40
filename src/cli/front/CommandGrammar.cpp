#include "cli/front/CommandGrammar.h"

#include <sys/random.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <initializer_list>
#include <map>

#include "runtimerules/FrontError.h"
#include "runtimerules/FrontPath.h"

namespace kiv::front::CommandGrammar {

const char usageText[] =
    "KIV \u2014 your local development environment\n"
    "\n"
    "  kiv version [--json]\n"
    "  kiv sites [--json]\n"
    "  kiv site add PATH [--name NAME]\n"
    "  kiv site park PATH\n"
    "  kiv site proxy LOOPBACK_URL --name NAME\n"
    "  kiv site start|stop|open|url|logs SITE\n"
    "  kiv site php|node SITE VERSION|default\n"
    "  kiv site inspect|remove|secure|unsecure SITE\n"
    "  kiv site export|import SITE [--file PATH]\n"
    "  kiv tasks [--site SITE] [--json]\n"
    "  kiv task start SITE KIND [--port PORT]\n"
    "  kiv task stop|logs SITE KIND\n"
    "  kiv shares [--site SITE] [--json]\n"
    "  kiv share start SITE\n"
    "  kiv share start-tunnel TUNNEL [--accept-dashboard]\n"
    "  kiv share stop SESSION_ID\n"
    "  kiv share stop-site SITE\n"
    "  kiv capture status|start|pause|resume|stop [--site SITE] [--json]\n"
    "  kiv capture bridge --file PATH\n"
    "  kiv runtimes [--json]\n"
    "  kiv runtime default php|node|bun VERSION [--source SOURCE]\n"
    "  kiv runtime install|remove php|node|bun VERSION\n"
    "  kiv php update VERSION [--to EXACT_VERSION | --file PATH] [--check] [--yes] [--json]\n"
    "  kiv update php VERSION [--to EXACT_VERSION | --file PATH] [--check] [--yes] [--json]\n"
    "  kiv runtime composer\n"
    "  kiv services [--json]\n"
    "  kiv service add KIND [--name NAME] [--port PORT] [--version VERSION]\n"
    "  kiv service install KIND [--version VERSION]\n"
    "  kiv service start|stop|restart|logs|env SERVICE\n"
    "  kiv service clone SERVICE [--name NAME]\n"
    "  kiv service remove SERVICE\n"
    "  kiv service autostart SERVICE on|off\n"
    "  kiv php|node|npm|npx|composer|corepack|laravel|cpx|bun|bunx [ARGUMENTS...]\n"
    "  kiv debug|coverage [PHP_ARGUMENTS...]\n"
    "  kiv which php|node|npm|npx|composer|corepack|laravel|cpx|bun|bunx\n"
    "  kiv mcp\n"
    "\n"
    "SITE and SERVICE accept a name or full ID. Management commands require the KIV app.\n"
    "Runtime commands work offline after KIV discovers installations. They inherit\n"
    "your terminal and exit status, and honor this directory's runtime pins.\n"
    "Remove keeps service data and project files. Secure does not change system trust.\n"
    "Task kinds: queue, scheduler, reverb, frontend, composer-install, npm-install.\n"
    "Tasks execute the linked project's own code; installs may run dependency scripts.\n"
    "Share start explicitly publishes a running origin. Saved tunnels use routes already\n"
    "configured in KIV; --accept-dashboard also accepts remote, unconstrained ingress.\n"
    "List commands never start tasks or share sites. No sharing command changes DNS.\n"
    "--json prints structured output. kiv mcp serves MCP on standard input/output.";

namespace {

using Arguments = std::map<std::string, std::string>;

const char unexpected[] = "Unexpected arguments or options. Run kiv --help for this command's syntax.";

bool isAmong(const std::string &word, std::initializer_list<const char *> choices)
{
    return std::any_of(choices.begin(), choices.end(), [&](const char *choice) { return word == choice; });
}

/// An option that takes the next word as its value, whatever that word is.
bool isValueOption(const std::string &name)
{
    return isAmong(name, {"name", "port", "version", "file", "site", "source"});
}

/// The words of one command after the option pass, and what the rows of the table need.
class Words
{
public:
    Words(std::vector<std::string> positional, Arguments options)
        : m_positional(std::move(positional))
        , m_options(std::move(options))
    {}

    const std::string &group() const { return m_positional[0]; }
    std::string action() const { return m_positional.size() > 1 ? m_positional[1] : std::string("list"); }

    const std::string &argument(std::size_t index, const char *name) const
    {
        if (index >= m_positional.size()) {
            throw FrontError(std::string("Missing ") + name + ". Run kiv --help.");
        }
        return m_positional[index];
    }

    /// A restricted row: exactly `count` positional words and no option outside `allowed`.
    void restrict(std::size_t count, std::initializer_list<const char *> allowed) const
    {
        if (m_positional.size() != count) {
            throw FrontError(unexpected);
        }
        for (const auto &option : m_options) {
            if (!isAmong(option.first, allowed)) {
                throw FrontError(unexpected);
            }
        }
    }

    const Arguments &options() const { return m_options; }

private:
    std::vector<std::string> m_positional;
    Arguments m_options;
};

ParsedCommand command(std::string word, Arguments arguments)
{
    ParsedCommand parsed;
    parsed.request.id = newIdentifier();
    parsed.request.command = std::move(word);
    parsed.request.arguments = std::move(arguments);
    return parsed;
}

/// Only the named options, for restricted rows.
Arguments only(const Arguments &options, std::initializer_list<const char *> names)
{
    Arguments kept;
    for (const char *name : names) {
        if (const auto found = options.find(name); found != options.end()) {
            kept.insert(*found);
        }
    }
    return kept;
}

ParsedCommand parseCapture(const Words &words, const std::string &current, const std::string &home)
{
    const std::string action = words.action();
    if (action == "bridge") {
        words.restrict(2, {"file"});
        const Arguments options = words.options();
        const auto file = options.find("file");
        if (file == options.end()) {
            throw FrontError("Use kiv capture bridge --file PATH.");
        }
        return command("capture.bridge", {{"file", FrontPath::userPath(file->second, current, home)}});
    }
    if (!isAmong(action, {"status", "start", "pause", "resume", "stop"})) {
        throw FrontError("Use kiv capture status|start|pause|resume|stop [--site SITE].");
    }
    if (action == "start") {
        words.restrict(2, {"site"});
        return command("capture.start", only(words.options(), {"site"}));
    }
    words.restrict(2, {});
    return command("capture." + action, {});
}

ParsedCommand parseSites(const Words &words, const std::string &current, const std::string &home)
{
    const std::string action = words.action();
    Arguments arguments = words.options();
    if (action == "list") {
        return command("sites.list", arguments);
    }
    if (action == "proxy") {
        words.restrict(3, {"name"});
        const auto name = arguments.find("name");
        if (name == arguments.end() || name->second.empty()) {
            throw FrontError("A proxy needs --name NAME.");
        }
        arguments["target"] = words.argument(2, "loopback URL");
        return command("sites.proxy", arguments);
    }
    if (action == "add" || action == "park") {
        arguments["path"] = FrontPath::userPath(words.argument(2, "project path"), current, home);
        return command("sites." + action, arguments);
    }
    const bool open = action == "open";
    if (open || isAmong(action, {"start", "stop", "url", "logs", "inspect", "remove", "secure", "unsecure",
                                 "export", "import"})) {
        if (const auto file = arguments.find("file"); file != arguments.end()) {
            file->second = FrontPath::userPath(file->second, current, home);
        }
        arguments["site"] = words.argument(2, "site");
        ParsedCommand parsed = command(open ? "sites.url" : "sites." + action, arguments);
        parsed.open = open;
        return parsed;
    }
    if (action == "php" || action == "node") {
        arguments["site"] = words.argument(2, "site");
        arguments["version"] = words.argument(3, "version");
        return command("sites." + action, arguments);
    }
    throw FrontError("Unknown site command. Run kiv --help.");
}

/// The list rows of tasks and shares take the bare plural word alone, or the list action.
void restrictList(const Words &words, const char *plural, std::size_t positionalCount)
{
    words.restrict(words.group() == plural && positionalCount == 1 ? 1 : 2, {"site"});
}

ParsedCommand parseTasks(const Words &words, std::size_t positionalCount)
{
    const std::string action = words.action();
    if (action == "list") {
        restrictList(words, "tasks", positionalCount);
        return command("tasks.list", only(words.options(), {"site"}));
    }
    if (action == "start") {
        words.restrict(4, {"port"});
        Arguments arguments = only(words.options(), {"port"});
        arguments["site"] = words.argument(2, "site");
        arguments["kind"] = words.argument(3, "task kind");
        return command("tasks.start", arguments);
    }
    if (action == "stop" || action == "logs") {
        words.restrict(4, {});
        return command("tasks." + action,
                       {{"site", words.argument(2, "site")}, {"kind", words.argument(3, "task kind")}});
    }
    throw FrontError("Unknown project task command. Run kiv --help.");
}

ParsedCommand parseShares(const Words &words, std::size_t positionalCount)
{
    const std::string action = words.action();
    if (action == "list") {
        restrictList(words, "shares", positionalCount);
        return command("sharing.list", only(words.options(), {"site"}));
    }
    if (action == "start") {
        words.restrict(3, {});
        return command("sharing.start", {{"site", words.argument(2, "site")}, {"confirmPublic", "yes"}});
    }
    if (action == "start-tunnel") {
        words.restrict(3, {"accept-dashboard"});
        Arguments arguments{{"tunnel", words.argument(2, "tunnel")}, {"confirmPublic", "yes"}};
        if (const auto accept = words.options().find("accept-dashboard"); accept != words.options().end()) {
            arguments["acceptDashboard"] = accept->second;
        }
        return command("sharing.start-saved", arguments);
    }
    if (action == "stop") {
        words.restrict(3, {});
        return command("sharing.stop", {{"session", words.argument(2, "session")}});
    }
    if (action == "stop-site") {
        words.restrict(3, {});
        return command("sharing.stop-site", {{"site", words.argument(2, "site")}});
    }
    throw FrontError("Unknown sharing command. Run kiv --help.");
}

ParsedCommand parseRuntimes(const Words &words)
{
    const std::string action = words.action();
    Arguments arguments = words.options();
    if (action == "list" || action == "composer") {
        return command("runtimes." + action, arguments);
    }
    if (isAmong(action, {"default", "install", "remove"})) {
        // Only a default is chosen among installations of one version from different sources.
        if (action != "default" && arguments.contains("source")) {
            throw FrontError(unexpected);
        }
        arguments["family"] = words.argument(2, "php, node or bun");
        arguments["version"] = words.argument(3, "version");
        return command("runtimes." + action, arguments);
    }
    throw FrontError("Unknown runtime command. Run kiv --help.");
}

ParsedCommand parseServices(const Words &words)
{
    const std::string action = words.action();
    Arguments arguments = words.options();
    if (action == "list") {
        return command("services.list", arguments);
    }
    if (action == "add" || action == "install") {
        arguments["kind"] = words.argument(2, "service kind");
        return command("services." + action, arguments);
    }
    if (isAmong(action, {"start", "stop", "restart", "logs", "env", "clone", "remove"})) {
        arguments["service"] = words.argument(2, "service");
        return command("services." + action, arguments);
    }
    if (action == "autostart") {
        arguments["service"] = words.argument(2, "service");
        arguments["enabled"] = words.argument(3, "on or off");
        return command("services.autostart", arguments);
    }
    throw FrontError("Unknown service command. Run kiv --help.");
}

} // namespace

bool asksForHelp(const std::vector<std::string> &words)
{
    return words.empty() || words.front() == "help" ||
           std::any_of(words.begin(), words.end(), [](const std::string &word) {
               return isAmong(word, {"--help", "-h"});
           });
}

bool asksForJson(const std::vector<std::string> &words)
{
    for (std::size_t index = 0; index < words.size(); ++index) {
        const std::string &word = words[index];
        if (word == "--json") {
            return true;
        }
        if (word.rfind("--", 0) == 0 && isValueOption(word.substr(2))) {
            ++index;
        }
    }
    return false;
}

bool asksForVersion(const std::vector<std::string> &words)
{
    return words == std::vector<std::string>{"--version"} ||
           words == std::vector<std::string>{"--version", "--json"} ||
           words == std::vector<std::string>{"--json", "--version"};
}

ParsedCommand parse(const std::vector<std::string> &words, const std::string &current,
                    const std::string &home)
{
    bool json = false;
    Arguments options;
    std::vector<std::string> positional;
    for (std::size_t index = 0; index < words.size(); ++index) {
        const std::string &word = words[index];
        if (word == "--json") {
            json = true;
        } else if (word == "--accept-dashboard") {
            if (!options.emplace("accept-dashboard", "yes").second) {
                throw FrontError("Duplicate option: " + word);
            }
        } else if (word.rfind("--", 0) == 0) {
            const std::string name = word.substr(2);
            if (!isValueOption(name) || index + 1 == words.size()) {
                throw FrontError("Unknown or incomplete option: " + word);
            }
            if (!options.emplace(name, words[index + 1]).second) {
                throw FrontError("Duplicate option: " + word);
            }
            ++index;
        } else {
            positional.push_back(word);
        }
    }
    if (positional.empty()) {
        throw FrontError(usageText);
    }
    const std::size_t positionalCount = positional.size();
    const Words typed(std::move(positional), std::move(options));
    const std::string &group = typed.group();
    ParsedCommand parsed;
    if (group == "capture") {
        parsed = parseCapture(typed, current, home);
    } else if (group == "sites" || group == "site") {
        parsed = parseSites(typed, current, home);
    } else if (group == "tasks" || group == "task") {
        parsed = parseTasks(typed, positionalCount);
    } else if (group == "shares" || group == "share") {
        parsed = parseShares(typed, positionalCount);
    } else if (group == "runtimes" || group == "runtime") {
        parsed = parseRuntimes(typed);
    } else if (group == "services" || group == "service") {
        parsed = parseServices(typed);
    } else {
        throw FrontError("Unknown command. Run kiv --help.");
    }
    parsed.json = json;
    return parsed;
}

std::string newIdentifier()
{
    unsigned char bytes[16];
    std::size_t filled = 0;
    while (filled < sizeof bytes) {
        const ssize_t count = getrandom(bytes + filled, sizeof bytes - filled, 0);
        if (count < 0 && errno == EINTR) {
            continue;
        }
        if (count <= 0) {
            throw FrontError("Could not make a random command identifier.");
        }
        filled += static_cast<std::size_t>(count);
    }
    bytes[6] = static_cast<unsigned char>((bytes[6] & 0x0F) | 0x40);
    bytes[8] = static_cast<unsigned char>((bytes[8] & 0x3F) | 0x80);
    static constexpr char hex[] = "0123456789ABCDEF";
    std::string text;
    for (std::size_t index = 0; index < sizeof bytes; ++index) {
        if (index == 4 || index == 6 || index == 8 || index == 10) {
            text += '-';
        }
        text += hex[bytes[index] >> 4];
        text += hex[bytes[index] & 0x0F];
    }
    return text;
}

} // namespace kiv::front::CommandGrammar
