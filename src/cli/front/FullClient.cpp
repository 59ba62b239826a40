#include "cli/front/FullClient.h"

#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>

#include "cli/front/ProbeRun.h"
#include "runtimerules/FrontError.h"
#include "runtimerules/FrontPath.h"

extern char **environ;

namespace kiv::front::FullClient {

namespace {

/// The receipt check reads and hashes every file of the package, Bun's program included.
constexpr int verificationSeconds = 60;

} // namespace

std::string path()
{
    char buffer[PATH_MAX];
    const ssize_t length = readlink("/proc/self/exe", buffer, sizeof buffer - 1);
    if (length <= 0) {
        throw FrontError("Could not find KIV's command-line client.");
    }
    // Beside the front program in a build tree, in the internal programs' folder once installed.
    const std::string folder = FrontPath::parent(std::string(buffer, static_cast<std::size_t>(length)));
    const std::string beside = FrontPath::join(folder, "kiv-cli-full");
    if (access(beside.c_str(), F_OK) == 0) {
        return beside;
    }
    // Named without "..", as the failure to run it names it.
    std::string installed = folder;
    std::string relative = KIV_INTERNAL_PROGRAMS;
    while (relative.rfind("../", 0) == 0) {
        installed = FrontPath::parent(installed);
        relative.erase(0, 3);
    }
    return FrontPath::join(FrontPath::join(installed, relative), "kiv-cli-full");
}

void handOver(char **argv)
{
    const std::string client = path();
    argv[0] = const_cast<char *>(client.c_str());
    execve(client.c_str(), argv, environ);
    throw FrontError("Could not run " + client + ": " + std::strerror(errno));
}

void requireManagedBun(const std::string &root, const std::string &executable, const std::string &version)
{
    // The check runs in the full client, which carries the catalogue verification; only a
    // managed Bun pays for loading it. Its refusal is the sentence it printed.
    try {
        runProbe(path(), {verifyManagedBunWord, root, executable, version},
                 {{"PATH", "/usr/bin:/bin"}, {"LC_ALL", "C.UTF-8"}}, verificationSeconds);
    } catch (const FrontError &error) {
        // The full client speaks as "kiv: <sentence>"; the front program adds that itself.
        const std::string sentence = error.what();
        const std::string prefix = "kiv: ";
        throw FrontError(sentence.rfind(prefix, 0) == 0 ? sentence.substr(prefix.size()) : sentence);
    }
}

} // namespace kiv::front::FullClient
