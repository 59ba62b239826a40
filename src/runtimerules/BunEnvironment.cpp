#include "runtimerules/BunEnvironment.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <string_view>

#include "runtimerules/FrontError.h"
#include "runtimerules/FrontPath.h"

namespace kiv::front::BunEnvironment {

namespace {

constexpr std::array<std::string_view, 20> valueOptions{
    "--cwd",           "--config",    "-c",
    "--env-file",      "--preload",   "-r",
    "--define",        "--loader",    "--origin",
    "--port",          "--eval",      "-e",
    "--print",         "-p",          "--tsconfig-override",
    "--filter",        "-F",          "--shell",
    "--console-depth", "--conditions"};
constexpr std::array<std::string_view, 13> flagOptions{"--bun",         "-b",
                                                       "--watch",       "--hot",
                                                       "--smol",        "--silent",
                                                       "--if-present",  "--no-env-file",
                                                       "--no-install",  "--no-clear-screen",
                                                       "--inspect",     "--inspect-brk",
                                                       "--inspect-wait"};
constexpr std::array<std::string_view, 32> subcommands{
    "run",  "x",         "exec",    "install",  "i",     "ci",    "add",  "a",     "remove",       "rm",
    "r",    "uninstall", "update",  "up",       "test",  "build", "pm",   "init",  "create",       "c",
    "link", "unlink",    "publish", "outdated", "audit", "repl",  "help", "patch", "patch-commit", "check",
    "lint", "fmt"};

template <std::size_t N> bool isOneOf(const std::array<std::string_view, N> &words, std::string_view word)
{
    return std::find(words.begin(), words.end(), word) != words.end();
}

std::string majorPart(const std::string &version)
{
    std::size_t start = 0;
    while (start < version.size()) {
        const std::size_t end = std::min(version.find('.', start), version.size());
        if (end > start) {
            return version.substr(start, end - start);
        }
        start = end + 1;
    }
    return "1";
}

bool isExactVersion(const std::string &version)
{
    int numbers = 0;
    std::size_t index = 0;
    while (index <= version.size()) {
        const std::size_t start = index;
        while (index < version.size() && version[index] >= '0' && version[index] <= '9') {
            ++index;
        }
        if (index == start) {
            return false;
        }
        ++numbers;
        if (index == version.size()) {
            return numbers == 3;
        }
        if (version[index] != '.') {
            return false;
        }
        ++index;
    }
    return false;
}

constexpr int folderFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

void requireOwnedFolder(int descriptor)
{
    struct stat status = {};
    if (fstat(descriptor, &status) != 0 || !S_ISDIR(status.st_mode) || status.st_uid != getuid() ||
        (status.st_mode & 022) != 0) {
        close(descriptor);
        throw FrontError("Bun directories must be owned by this user and not writable by other users.");
    }
}

/// Makes the folders missing on the way to `path` (0700).
void ensureDirectory(const std::string &path)
{
    if (path == "/" || FrontPath::entryExists(path)) {
        return;
    }
    ensureDirectory(FrontPath::parent(path));
    if (mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) {
        throwSystemError(errno, path);
    }
}

} // namespace

std::string userFolder(const std::string &root, const std::string &version)
{
    return root + "/bun-user/" + majorPart(version);
}

Environment environment(const std::string &root, const std::string &version, const Environment &inherited)
{
    Environment result;
    for (const auto &[name, value] : inherited) {
        // The loader variables would let another library into Bun.
        if (name.rfind("DYLD_", 0) == 0 || name == "BUN_OPTIONS" || name == "LD_PRELOAD" ||
            name == "LD_LIBRARY_PATH" || name == "LD_AUDIT") {
            continue;
        }
        result[name] = value;
    }
    const std::string folder = userFolder(root, version);
    result["BUN_INSTALL"] = folder;
    result["BUN_INSTALL_BIN"] = folder + "/bin";
    result["BUN_INSTALL_GLOBAL_DIR"] = folder + "/global";
    result["BUN_INSTALL_CACHE_DIR"] = folder + "/cache";
    result["BUN_RUNTIME_TRANSPILER_CACHE_PATH"] = folder + "/transpiler-cache";
    result["BUN_DISABLE_UPGRADE_CHECK"] = "1";
    return result;
}

void prepareDirectories(const std::string &root, const std::string &version)
{
    if (!isExactVersion(version)) {
        throw FrontError("Invalid Bun version.");
    }
    const std::string major = majorPart(version);
    std::string resolvedRoot = FrontPath::resolved(root);
    ensureDirectory(resolvedRoot);
    for (const char *last : {"", "bin", "global", "cache", "transpiler-cache"}) {
        std::vector<std::string> components{"bun-user", major};
        if (*last != '\0') {
            components.emplace_back(last);
        }
        int folder = open(resolvedRoot.c_str(), folderFlags);
        if (folder < 0) {
            throw FrontError("Cannot open Bun's owned data directory.");
        }
        requireOwnedFolder(folder);
        for (const std::string &component : components) {
            if (mkdirat(folder, component.c_str(), 0700) != 0 && errno != EEXIST) {
                close(folder);
                throw FrontError("Cannot create Bun's private directory.");
            }
            // Opened relative to the folder just proved, never through a link.
            const int next = openat(folder, component.c_str(), folderFlags);
            close(folder);
            if (next < 0) {
                throw FrontError("Bun's directory is missing or is a symbolic link.");
            }
            requireOwnedFolder(next);
            folder = next;
        }
        close(folder);
    }
}

std::string projectDirectory(const std::vector<std::string> &arguments, const std::string &current)
{
    std::string result = current;
    std::size_t index = 0;
    while (index < arguments.size()) {
        const std::string &argument = arguments[index];
        if (argument == "--cwd" && index + 1 < arguments.size()) {
            result = FrontPath::standardised(arguments[index + 1], current);
            index += 2;
            continue;
        }
        if (argument.rfind("--cwd=", 0) == 0) {
            result = FrontPath::standardised(argument.substr(6), current);
        }
        if (isOneOf(valueOptions, argument)) {
            index += 2;
        } else if (!argument.empty() && argument[0] == '-') {
            ++index;
        } else {
            break;
        }
    }
    return result;
}

void validate(const std::vector<std::string> &arguments, Tool tool, bool managed)
{
    if (!managed || tool != Tool::bun) {
        return;
    }
    bool unrecognisedOption = false;
    std::size_t index = 0;
    while (index < arguments.size()) {
        const std::string &argument = arguments[index];
        if (argument == "upgrade") {
            throw FrontError(
                "Bun is managed by KIV. Check for Updates in Bun, or use kiv runtime install bun stable "
                "for a signed download.");
        }
        if (isOneOf(valueOptions, argument)) {
            index += 2;
            continue;
        }
        ++index;
        if (!argument.empty() && argument[0] == '-' && argument.find('=') == std::string::npos &&
            !isOneOf(flagOptions, argument)) {
            unrecognisedOption = true;
        }
        if (!unrecognisedOption && isOneOf(subcommands, argument)) {
            return;
        }
    }
}

} // namespace kiv::front::BunEnvironment
