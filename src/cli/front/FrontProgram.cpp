#include "cli/front/FrontProgram.h"

#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "cli/front/CommandGrammar.h"
#include "cli/front/DebugCommand.h"
#include "cli/front/FullClient.h"
#include "cli/front/ManagementCommand.h"
#include "cli/front/ProgramVectors.h"
#include "cli/front/ShimCommand.h"
#include "cli/front/TerminalText.h"
#include "controlwire/ControlMessages.h"
#include "runtimerules/BunEnvironment.h"
#include "runtimerules/FrontError.h"
#include "runtimerules/FrontPath.h"
#include "runtimerules/ShimInventory.h"

extern char **environ;

namespace kiv::front {

namespace {

/// What every handler reads once: the working folder, the environment and where data lives.
struct Context
{
    std::string current;
    Environment environment;
    std::string home;
    std::string root;
};

std::string variable(const Environment &environment, const std::string &name)
{
    const auto found = environment.find(name);
    return found == environment.end() ? std::string() : found->second;
}

/// The home as the app takes it, the kernel's: a HOME with ".." is resolved (after a link, ".."
/// leads to the parent of the link's target), any other is kept as written.
std::string homeFolder(const Environment &environment)
{
    const std::string home = variable(environment, "HOME");
    if (!home.empty()) {
        if (FrontPath::absolute(home, "/") != FrontPath::standardised(home)) {
            return FrontPath::resolvedExisting(home).value_or(home);
        }
        return home;
    }
    const passwd *account = getpwuid(getuid());
    return account != nullptr && account->pw_dir != nullptr ? account->pw_dir : "/";
}

/// `KIV_HOME`, else `MARLO_HOME` (relative values from the working folder), else the sibling's
/// data folder when it exists, else KIV's own.
std::string dataRoot(const Context &context)
{
    for (const char *name : {"KIV_HOME", "MARLO_HOME"}) {
        const std::string value = variable(context.environment, name);
        if (!value.empty()) {
            return FrontPath::absolute(value, context.current);
        }
    }
    const std::string legacy = FrontPath::standardised(context.home + "/.local/share/Marlo");
    if (FrontPath::resolvedExisting(legacy)) {
        return legacy;
    }
    return FrontPath::standardised(context.home + "/.local/share/KIV");
}

Context readContext()
{
    Context context;
    char buffer[PATH_MAX];
    if (getcwd(buffer, sizeof buffer) == nullptr) {
        throw FrontError(std::string("Could not read the current folder: ") + std::strerror(errno));
    }
    context.current = buffer;
    for (char **entry = environ; *entry != nullptr; ++entry) {
        const char *separator = std::strchr(*entry, '=');
        if (separator != nullptr) {
            context.environment.emplace(std::string(*entry, static_cast<std::size_t>(separator - *entry)),
                                        std::string(separator + 1));
        }
    }
    context.home = homeFolder(context.environment);
    context.root = dataRoot(context);
    return context;
}

/// Replaces this process with the program; returns only by throwing.
[[noreturn]] void execute(const RuntimeCommand &command, const std::vector<std::string> &words)
{
    std::vector<std::string> argumentTexts{command.executable};
    argumentTexts.insert(argumentTexts.end(), command.arguments.begin(), command.arguments.end());
    argumentTexts.insert(argumentTexts.end(), words.begin(), words.end());
    ProgramVectors program(std::move(argumentTexts), command.environment);
    std::fflush(stdout);
    execve(command.executable.c_str(), program.argv(), program.envp());
    throw FrontError("Could not run " + command.executable + ": " + std::strerror(errno));
}

[[noreturn]] void runShim(Tool tool, const std::vector<std::string> &words)
{
    const Context context = readContext();
    const bool isBun = familyOf(tool) == Family::bun;
    // Bun's own --cwd names the project; the working folder stays as it is.
    const std::string folder =
        isBun ? BunEnvironment::projectDirectory(words, context.current) : context.current;
    const RuntimeCommand command = buildShimCommand(tool, folder, context.root, context.environment);
    if (isBun) {
        BunEnvironment::validate(words, tool, command.installation.source == managedSource);
        BunEnvironment::prepareDirectories(context.root, command.installation.version);
    }
    execute(command, words);
}

[[noreturn]] void runDebug(PHPMode mode, const std::vector<std::string> &words)
{
    const Context context = readContext();
    const RuntimeCommand command =
        buildShimCommand(Tool::php, context.current, context.root, context.environment);
    execute(DebugCommand::prepare(command, mode, context.root, context.home), words);
}

/// `kiv which TOOL [--json]`: the program the shim would run, its first argument when it has
/// one, and where its version came from; with --json the same as a reply, as every command gives.
void runWhich(const std::vector<std::string> &arguments, bool json)
{
    std::vector<std::string> words;
    std::copy_if(arguments.begin(), arguments.end(), std::back_inserter(words),
                 [json](const std::string &word) { return !json || word != "--json"; });
    const std::optional<Tool> tool = words.size() == 2 ? toolFromWord(words[1]) : std::nullopt;
    if (!tool) {
        throw FrontError("Use kiv which php|node|npm|npx|composer|corepack|laravel|cpx|bun|bunx [--json].");
    }
    const Context context = readContext();
    const RuntimeCommand command =
        buildShimCommand(*tool, context.current, context.root, context.environment);
    std::string origin = "KIV default";
    if (command.pin) {
        origin = command.pin->source ? *command.pin->source : "KIV site pin";
    }
    const std::string runtime = displayName(command.installation.family) + " " + command.installation.version;
    std::string report = command.executable + "\n";
    if (!command.arguments.empty()) {
        report += command.arguments.front() + "\n";
    }
    report += runtime + " \u00B7 " + origin;
    if (json) {
        ControlValue data = ControlValue::object();
        data.set("executable", command.executable);
        data.set("argument",
                 command.arguments.empty() ? ControlValue() : ControlValue(command.arguments.front()));
        data.set("runtime", runtime);
        data.set("source", origin);
        report = ControlResponse{CommandGrammar::newIdentifier(), true, report, std::move(data)}.prettyJson();
    } else {
        // A pin's file and a folder name are the project's words.
        report = TerminalText::printable(report);
    }
    report += "\n";
    std::fwrite(report.data(), 1, report.size(), stdout);
}

bool beginsWithPHPUpdate(const std::vector<std::string> &arguments)
{
    return arguments.size() >= 2 && ((arguments[0] == "php" && arguments[1] == "update") ||
                                     (arguments[0] == "update" && arguments[1] == "php"));
}

/// The words the full client answers: the interactive PHP update, the version report and the
/// MCP server. Everything else that is not a shim is a management command.
bool belongsToFullClient(const std::vector<std::string> &arguments)
{
    return beginsWithPHPUpdate(arguments) || CommandGrammar::asksForVersion(arguments) ||
           arguments[0] == "version" || arguments[0] == "versions" ||
           arguments == std::vector<std::string>{"mcp"};
}

/// Whether a failure of these words is reported as a failed JSON reply on standard output: the
/// words ask for JSON and belong to a command that answers in it.
bool answersInJson(const std::vector<std::string> &arguments)
{
    if (belongsToFullClient(arguments)) {
        // The full client's own grammars take --json wherever it stands.
        return std::find(arguments.begin(), arguments.end(), "--json") != arguments.end();
    }
    return CommandGrammar::asksForJson(arguments);
}

void printFailedReply(const std::string &sentence)
{
    std::string identifier;
    try {
        identifier = CommandGrammar::newIdentifier();
    } catch (const std::exception &) {
        // Without randomness the reply still says what failed.
    }
    const std::string text = failedReply(identifier, sentence).prettyJson() + "\n";
    std::fwrite(text.data(), 1, text.size(), stdout);
}

void printUsage()
{
    const std::string text = std::string(CommandGrammar::usageText) + "\n";
    std::fwrite(text.data(), 1, text.size(), stdout);
}

} // namespace

int runFrontProgram(int argc, char **argv)
{
    const std::vector<std::string> arguments(argv + 1, argv + argc);
    // Known once the words are neither a runtime's nor help: those never answer in JSON.
    bool json = false;
    try {
        const bool isPHPUpdate = beginsWithPHPUpdate(arguments);
        if (!arguments.empty() && !isPHPUpdate) {
            const std::vector<std::string> words(arguments.begin() + 1, arguments.end());
            if (const std::optional<PHPMode> mode = phpModeFromWord(arguments[0])) {
                runDebug(*mode, words);
            }
            if (const std::optional<Tool> tool = toolFromWord(arguments[0])) {
                runShim(*tool, words);
            }
            if (arguments[0] == "which") {
                json = std::find(arguments.begin(), arguments.end(), "--json") != arguments.end();
                runWhich(arguments, json);
                return 0;
            }
        }
        if (CommandGrammar::asksForHelp(arguments)) {
            printUsage();
            return 0;
        }
        json = answersInJson(arguments);
        if (!belongsToFullClient(arguments)) {
            const Context context = readContext();
            return runManagementCommand(arguments, context.current, context.home, context.root,
                                        context.environment);
        }
        FullClient::handOver(argv);
    } catch (const std::exception &error) {
        std::fflush(stdout);
        if (json) {
            printFailedReply(error.what());
            return 1;
        }
        const std::string report = "kiv: " + TerminalText::printable(error.what()) + "\n";
        std::fwrite(report.data(), 1, report.size(), stderr);
        return 1;
    }
}

} // namespace kiv::front
