#include "cli/front/ManagementCommand.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "cli/front/CommandGrammar.h"
#include "cli/front/ProgramVectors.h"
#include "cli/front/TerminalText.h"
#include "controlwire/ControlClient.h"
#include "runtimerules/FrontError.h"

namespace kiv::front {

namespace {

constexpr char opener[] = "/usr/bin/xdg-open";
constexpr int openerTimeoutSeconds = 10;

void print(const std::string &text)
{
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
}

/// What the app says while a command still runs goes to standard error, as it comes, so the
/// reply alone stays on standard output (also the JSON form).
void printNote(const std::string &note)
{
    const std::string text = TerminalText::printable(note) + '\n';
    std::fwrite(text.data(), 1, text.size(), stderr);
    std::fflush(stderr);
}

/// An absolute http or https address with a host, and nothing a terminal or opener could read
/// as something else (spaces, control characters).
bool isWebAddress(const std::string &address)
{
    std::size_t rest = 0;
    if (address.rfind("http://", 0) == 0) {
        rest = 7;
    } else if (address.rfind("https://", 0) == 0) {
        rest = 8;
    } else {
        return false;
    }
    if (rest == address.size() || address[rest] == '/') {
        return false;
    }
    for (const char character : address) {
        const unsigned char byte = static_cast<unsigned char>(character);
        if (byte <= ' ' || byte == 0x7F) {
            return false;
        }
    }
    return true;
}

long long nowMilliseconds()
{
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return now.tv_sec * 1000LL + now.tv_nsec / 1'000'000;
}

} // namespace

void openSiteAddress(const std::string &address, const Environment &environment)
{
    ProgramVectors program({opener, address}, environment);
    // The browser the opener starts may live on with whatever it inherited: give it neither our
    // standard input nor our standard output, so the command ends when the opener does.
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&attributes, 0);
    pid_t child = -1;
    const int spawned = posix_spawn(&child, opener, &actions, &attributes, program.argv(), program.envp());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    if (spawned != 0) {
        throw FrontError(std::string("Could not run ") + opener + ": " + std::strerror(spawned));
    }
    const long long deadline = nowMilliseconds() + openerTimeoutSeconds * 1000LL;
    int status = 0;
    for (;;) {
        const pid_t done = waitpid(child, &status, WNOHANG);
        if (done == child) {
            break;
        }
        if (done < 0 && errno != EINTR) {
            throw FrontError(std::string("Could not wait for ") + opener + ": " + std::strerror(errno));
        }
        if (nowMilliseconds() >= deadline) {
            kill(-child, SIGKILL);
            waitpid(child, &status, 0);
            throw FrontError("The command took longer than " + std::to_string(openerTimeoutSeconds) +
                             " seconds and was stopped.");
        }
        const timespec pause{0, 20'000'000};
        nanosleep(&pause, nullptr);
    }
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0) {
        return;
    }
    const int code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    throw FrontError("The command exited with status " + std::to_string(code) + ".");
}

ControlResponse failedReply(const std::string &identifier, const std::string &sentence)
{
    return ControlResponse{identifier, false, TerminalText::printable(sentence), std::nullopt};
}

int runManagementCommand(const std::vector<std::string> &words, const std::string &current,
                         const std::string &home, const std::string &root, const Environment &environment)
{
    const ParsedCommand parsed = CommandGrammar::parse(words, current, home);
    // Only an address to open needs the data as values; the JSON form needs only its text, and
    // the message says the rest.
    ControlResponse response;
    try {
        response = ControlClient::send(parsed.request, root,
                                       parsed.open   ? ControlResponse::Data::kept
                                       : parsed.json ? ControlResponse::Data::printed
                                                     : ControlResponse::Data::checkedOnly,
                                       printNote);
    } catch (const std::exception &error) {
        if (!parsed.json) {
            throw;
        }
        response = failedReply(parsed.request.id, error.what());
    }
    // The app's sentences quote what projects' files say; a terminal must not take any of it for
    // a command. JSON escapes those bytes itself and stays exactly what the app answered.
    std::string text = parsed.json ? response.prettyJson() : TerminalText::printable(response.message);
    text += '\n';
    print(text);
    if (!response.ok) {
        return 1;
    }
    if (parsed.open && response.data && response.data->kind() == ControlValue::Kind::string &&
        isWebAddress(response.data->text())) {
        openSiteAddress(response.data->text(), environment);
    }
    return 0;
}

} // namespace kiv::front
