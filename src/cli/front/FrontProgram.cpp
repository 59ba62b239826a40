#include "cli/front/FrontProgram.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "cli/front/FrontError.h"
#include "cli/front/FrontPath.h"

extern char **environ;

namespace kiv::front {

namespace {

/// The full client lives beside the front program.
std::string fullClientPath()
{
    char buffer[4096];
    const ssize_t length = readlink("/proc/self/exe", buffer, sizeof buffer - 1);
    if (length <= 0) {
        throw FrontError("Could not find KIV's command-line client.");
    }
    return FrontPath::join(FrontPath::parent(std::string(buffer, static_cast<std::size_t>(length))), "kiv-cli-full");
}

[[noreturn]] void handToFullClient(char **argv)
{
    const std::string client = fullClientPath();
    argv[0] = const_cast<char *>(client.c_str());
    execve(client.c_str(), argv, environ);
    throw FrontError("Could not run " + client + ": " + std::strerror(errno));
}

/// Control characters of a message (from a pin file, a folder name) never reach the terminal.
std::string printable(std::string text)
{
    for (char &character : text) {
        const unsigned char byte = static_cast<unsigned char>(character);
        if (byte < 0x20 || byte == 0x7F) {
            character = '?';
        }
    }
    return text;
}

} // namespace

int runFrontProgram(int, char **argv)
{
    try {
        handToFullClient(argv);
    } catch (const std::exception &error) {
        const std::string report = "kiv: " + printable(error.what()) + "\n";
        std::fwrite(report.data(), 1, report.size(), stderr);
        return 1;
    }
}

} // namespace kiv::front
