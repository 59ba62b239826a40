#include "cli/front/DebugCommand.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>

#include "cli/front/ProbeRun.h"
#include "runtimerules/FrontError.h"
#include "runtimerules/FrontPath.h"
#include "runtimerules/Sha256Hex.h"

namespace kiv::front {

namespace {

constexpr int probeTimeoutSeconds = 10;

const std::vector<std::string> probeArguments{"-r", "echo phpversion('xdebug') ?: '';"};

std::string trimmed(const std::string &text)
{
    const std::size_t start = text.find_first_not_of(" \t\r\n\v\f");
    if (start == std::string::npos) {
        return {};
    }
    return text.substr(start, text.find_last_not_of(" \t\r\n\v\f") - start + 1);
}

std::vector<std::string> modeOptions(PHPMode mode)
{
    if (mode == PHPMode::debug) {
        return {"-d", "xdebug.start_with_request=yes", "-d", "xdebug.client_host=127.0.0.1",
                "-d", "xdebug.client_port=9003",       "-d", "xdebug.discover_client_host=0"};
    }
    return {"-d", "xdebug.start_with_request=no"};
}

/// Whether the sibling app runs now as this user. Only the process's executable name tells.
bool siblingIsRunning()
{
    std::unique_ptr<DIR, int (*)(DIR *)> proc(opendir("/proc"), closedir);
    if (!proc) {
        return false;
    }
    while (const dirent *entry = readdir(proc.get())) {
        const std::string name = entry->d_name;
        if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) {
            continue;
        }
        struct stat status = {};
        const std::string directory = "/proc/" + name;
        if (stat(directory.c_str(), &status) != 0 || status.st_uid != getuid()) {
            continue;
        }
        char target[4096];
        const ssize_t length = readlink((directory + "/exe").c_str(), target, sizeof target);
        if (length <= 0) {
            continue;
        }
        std::string path(target, static_cast<std::size_t>(length));
        const std::string deleted = " (deleted)";
        if (path.size() > deleted.size() &&
            path.compare(path.size() - deleted.size(), deleted.size(), deleted) == 0) {
            path.resize(path.size() - deleted.size());
        }
        if (FrontPath::fileName(path) == "Marlo") {
            return true;
        }
    }
    return false;
}

/// KIV and the sibling app share a data folder only one of them may manage at a time.
void requireNoSiblingOnSharedFolder(const std::string &root, const std::string &home)
{
    if (FrontPath::resolved(root) != FrontPath::resolved(home + "/.local/share/Marlo")) {
        return;
    }
    if (siblingIsRunning()) {
        throw FrontError(
            "Quit Marlo, then reopen KIV to use your existing projects and databases. Both apps use the "
            "same data folder.");
    }
}

} // namespace

std::optional<PHPMode> phpModeFromWord(std::string_view word)
{
    if (word == "debug") {
        return PHPMode::debug;
    }
    if (word == "coverage") {
        return PHPMode::coverage;
    }
    return std::nullopt;
}

namespace DebugCommand {

std::optional<std::string> installedExtension(const Installation &installation, const std::string &root)
{
    const std::string key =
        sha256Hex(FrontPath::resolved(installation.executablePath) + "\n" + installation.version);
    const std::string path = root + "/debug/extensions/" + key + "/xdebug.so";
    struct stat status = {};
    if (stat(path.c_str(), &status) != 0) {
        return std::nullopt;
    }
    return path;
}

RuntimeCommand prepare(const RuntimeCommand &command, PHPMode mode, const std::string &root,
                       const std::string &home)
{
    requireNoSiblingOnSharedFolder(root, home);
    if (command.installation.family != Family::php || !command.arguments.empty()) {
        throw FrontError("Debug and coverage commands require a PHP runtime.");
    }
    Environment probeEnvironment = command.environment;
    probeEnvironment["XDEBUG_MODE"] = "off";
    const std::string modeWord = mode == PHPMode::debug ? "debug" : "coverage";

    RuntimeCommand prepared = command;
    prepared.arguments.clear();
    const std::string loaded =
        trimmed(runProbe(command.executable, probeArguments, probeEnvironment, probeTimeoutSeconds));
    if (loaded.rfind("3.", 0) != 0) {
        const std::optional<std::string> extension = installedExtension(command.installation, root);
        if (!extension) {
            throw FrontError("Install Xdebug for PHP " + command.installation.version +
                             " in KIV\u2019s Debugger before using kiv " + modeWord +
                             ". The selected project runtime was preserved.");
        }
        std::vector<std::string> arguments{"-d", "zend_extension=" + *extension};
        arguments.insert(arguments.end(), probeArguments.begin(), probeArguments.end());
        const std::string second =
            trimmed(runProbe(command.executable, arguments, probeEnvironment, probeTimeoutSeconds));
        if (second.rfind("3.", 0) != 0) {
            throw FrontError("KIV\u2019s Xdebug extension no longer matches PHP " +
                             command.installation.version + ". Reinstall it in Debugger.");
        }
        prepared.arguments = {"-d", "zend_extension=" + *extension};
    }
    const std::vector<std::string> options = modeOptions(mode);
    prepared.arguments.insert(prepared.arguments.end(), options.begin(), options.end());
    prepared.environment["XDEBUG_MODE"] = mode == PHPMode::debug ? "debug,develop" : "coverage";
    return prepared;
}

} // namespace DebugCommand
} // namespace kiv::front
