#include "runtimerules/ToolCommand.h"

#include <sys/stat.h>
#include <unistd.h>

#include <array>

#include "runtimerules/BunEnvironment.h"
#include "runtimerules/FrontError.h"
#include "runtimerules/FrontPath.h"
#include "runtimerules/PHPProfile.h"
#include "runtimerules/ShimInventory.h"

namespace kiv::front {

namespace {

constexpr std::array<std::string_view, 10> toolWords{"php",      "node",    "npm", "npx", "composer",
                                                     "corepack", "laravel", "cpx", "bun", "bunx"};

/// Programs inside another local PHP tool's folders are that tool's, not independent runtimes.
bool belongsToForeignTool(const std::string &resolved)
{
    std::size_t start = 0;
    while (start < resolved.size()) {
        std::size_t end = resolved.find('/', start);
        if (end == std::string::npos) {
            end = resolved.size();
        }
        std::string component = resolved.substr(start, end - start);
        for (char &character : component) {
            if (character >= 'A' && character <= 'Z') {
                character = static_cast<char>(character - 'A' + 'a');
            }
        }
        if (component == "ruru" || component == "ruru.app") {
            return true;
        }
        start = end + 1;
    }
    return false;
}

bool isIndependentExecutable(const std::string &resolved)
{
    struct stat status = {};
    return stat(resolved.c_str(), &status) == 0 && !S_ISDIR(status.st_mode) &&
           access(resolved.c_str(), X_OK) == 0 && !belongsToForeignTool(resolved);
}

/// The site's pin for a family: PHP and Node.js only.
std::optional<std::string> sitePin(const std::optional<SitePins> &site, Family family)
{
    if (!site) {
        return std::nullopt;
    }
    switch (family) {
    case Family::php:
        return site->phpVersion;
    case Family::node:
        return site->nodeVersion;
    case Family::bun:
        break;
    }
    return std::nullopt;
}

std::optional<Pin> familyPin(Family family, const std::string &folder, const std::optional<SitePins> &site)
{
    return ProjectPins::findInResolved(family, folder, sitePin(site, family), !site.has_value());
}

void merge(Environment &environment, const Environment &added)
{
    for (const auto &[name, value] : added) {
        environment[name] = value;
    }
}

std::string leadingArgument(const ShimInventory &inventory, Tool tool, const Installation &installation,
                            const std::string &executable, const std::string &root)
{
    switch (tool) {
    case Tool::npm:
    case Tool::npx:
    case Tool::corepack: {
        const std::string beside =
            FrontPath::join(FrontPath::parent(installation.executablePath), word(tool));
        const std::optional<std::string> script = FrontPath::resolvedExisting(beside);
        if (!script || *script == executable) {
            throw FrontError(word(tool) + " is not included with Node.js " + installation.version +
                             ". Install a Node.js distribution that provides it.");
        }
        return *script;
    }
    case Tool::composer: {
        if (inventory.composerPath) {
            if (const auto composer = FrontPath::resolvedExisting(*inventory.composerPath)) {
                return *composer;
            }
        }
        throw FrontError("Install Composer in KIV before running this command.");
    }
    case Tool::laravel:
    case Tool::cpx: {
        const std::string program = root + "/tools/developer/" + word(tool) + "/vendor/bin/" + word(tool);
        if (!FrontPath::entryExists(program)) {
            throw FrontError(std::string("Install ") + (tool == Tool::laravel ? "Laravel Installer" : "CPX") +
                             " in KIV's PHP screen first.");
        }
        return program;
    }
    case Tool::bunx:
        return "x";
    case Tool::php:
    case Tool::node:
    case Tool::bun:
        break;
    }
    return {};
}

constexpr Family commandFamilies[] = {Family::php, Family::node, Family::bun};

/// What a command's runtimes are chosen from before the inventory is read: a choice for every
/// family with a readable pin (the command's own family's always, unless its pin is faulty) and
/// which families need their installations offered one by one.
struct RuntimeChoices
{
    std::optional<InstallationChoice> byFamily[3];
    std::optional<Pin> pin;
    std::optional<std::string> pinFault;
    /// A family whose choice has no pin needs only what an unpinned choice picks: its
    /// installations are not read one by one.
    ShimInventory::Families offered{};
};

RuntimeChoices pinnedChoices(Family family, const std::string &root, const std::string &folder)
{
    RuntimeChoices choices;
    std::optional<SitePins> site;
    try {
        site = matchingSite(root, folder);
        choices.pin = familyPin(family, folder, site);
        choices.byFamily[static_cast<int>(family)].emplace(family, choices.pin);
        choices.offered[static_cast<int>(family)] = choices.pin.has_value();
    } catch (const FrontError &error) {
        choices.pinFault = error.what();
    }
    for (Family other : commandFamilies) {
        // Another family's runtime only joins PATH; its faults never stop this command.
        if (other != family && !choices.pinFault) {
            try {
                std::optional<Pin> otherPin = familyPin(other, folder, site);
                choices.offered[static_cast<int>(other)] = otherPin.has_value();
                choices.byFamily[static_cast<int>(other)].emplace(other, std::move(otherPin));
            } catch (const FrontError &) {
            }
        }
    }
    return choices;
}

/// The chosen installation's program, once it is still an independent program outside the shims.
std::string checkedExecutable(const Installation &installation, Family family, const std::string &root)
{
    const std::optional<std::string> executable = FrontPath::resolvedExisting(installation.executablePath);
    const std::string shims = FrontPath::resolved(FrontPath::join(root, "shims"));
    if (!executable || !isIndependentExecutable(*executable) || FrontPath::isInside(*executable, shims)) {
        throw FrontError(displayName(family) + " " + installation.version +
                         " is no longer available. Refresh Runtimes in KIV.");
    }
    return *executable;
}

/// The caller's environment with the PHP profile of the command's or a companion PHP, and a PATH
/// that leads with the command's runtime, then the other families' chosen runtimes, then Bun's
/// own folder, KIV's launchers and the inherited PATH.
Environment commandEnvironment(Family family, const Installation &installation, const std::string &executable,
                               const RuntimeChoices &choices, const ShimInventory &inventory,
                               const std::string &root, const Environment &environment)
{
    Environment result = environment;
    if (family == Family::php) {
        if (const auto profile = phpProfileEnvironment(installation.executablePath, root)) {
            merge(result, *profile);
        }
    }
    std::vector<std::string> searchPath{FrontPath::parent(executable)};
    for (Family other : commandFamilies) {
        const std::optional<InstallationChoice> &choice = choices.byFamily[static_cast<int>(other)];
        if (other == family || !choice) {
            continue;
        }
        std::optional<Installation> companion;
        try {
            companion = choice->result(inventory.nodeAliases);
        } catch (const FrontError &) {
            continue;
        }
        if (!companion) {
            continue;
        }
        searchPath.push_back(FrontPath::parent(companion->executablePath));
        if (other == Family::php) {
            try {
                if (const auto profile = phpProfileEnvironment(companion->executablePath, root)) {
                    merge(result, *profile);
                }
            } catch (const FrontError &) {
            }
        }
    }
    if (family == Family::bun) {
        result = BunEnvironment::environment(root, installation.version, result);
        searchPath.push_back(BunEnvironment::userFolder(root, installation.version) + "/bin");
    }
    searchPath.push_back(FrontPath::join(root, "bin"));
    const auto inherited = environment.find("PATH");
    searchPath.push_back(inherited != environment.end() ? inherited->second : "/usr/bin:/bin");
    std::string joined;
    for (const std::string &entry : searchPath) {
        joined += (joined.empty() ? "" : ":") + entry;
    }
    result["PATH"] = joined;
    return result;
}

} // namespace

std::optional<Tool> toolFromWord(std::string_view text)
{
    for (std::size_t index = 0; index < toolWords.size(); ++index) {
        if (toolWords[index] == text) {
            return static_cast<Tool>(index);
        }
    }
    return std::nullopt;
}

std::string word(Tool tool)
{
    return std::string(toolWords[static_cast<std::size_t>(tool)]);
}

Family familyOf(Tool tool)
{
    switch (tool) {
    case Tool::php:
    case Tool::composer:
    case Tool::laravel:
    case Tool::cpx:
        return Family::php;
    case Tool::node:
    case Tool::npm:
    case Tool::npx:
    case Tool::corepack:
        return Family::node;
    case Tool::bun:
    case Tool::bunx:
        return Family::bun;
    }
    return Family::php;
}

RuntimeCommand buildCommand(Tool tool, const std::string &directory, const std::string &root,
                            const Environment &environment, const CommandInventory &source)
{
    const Family family = familyOf(tool);
    const std::string folder = FrontPath::resolved(directory);

    // The registry and the pins are read first so that the inventory's installations can be
    // chosen as they stream past; their faults still come after the inventory's.
    RuntimeChoices choices = pinnedChoices(family, root, folder);
    const ShimInventory inventory = source.load(
        [&choices](const Installation &installation) {
            if (std::optional<InstallationChoice> &choice =
                    choices.byFamily[static_cast<int>(installation.family)]) {
                choice->offer(installation);
            }
        },
        choices.offered);
    for (Family each : commandFamilies) {
        const std::optional<Installation> &unpinned = inventory.unpinnedChoices[static_cast<int>(each)];
        if (std::optional<InstallationChoice> &choice = choices.byFamily[static_cast<int>(each)];
            choice && unpinned) {
            choice->offer(*unpinned);
        }
    }
    if (choices.pinFault) {
        throw FrontError(*choices.pinFault);
    }
    const std::optional<Installation> installation =
        choices.byFamily[static_cast<int>(family)]->result(inventory.nodeAliases);
    if (!installation) {
        throw FrontError("Install " + displayName(family) + " in KIV before running " + word(tool) + ".");
    }
    const std::string executable = checkedExecutable(*installation, family, root);
    if (family == Family::bun && installation->source == managedSource) {
        source.verifyManagedBun(*installation);
    }

    RuntimeCommand command{.executable = executable, .installation = *installation, .pin = choices.pin};
    if (tool != Tool::php && tool != Tool::node && tool != Tool::bun) {
        command.arguments.push_back(leadingArgument(inventory, tool, *installation, executable, root));
    }
    command.environment =
        commandEnvironment(family, *installation, executable, choices, inventory, root, environment);
    return command;
}

} // namespace kiv::front
