#include "cli/front/ProbeRun.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "cli/front/ProgramVectors.h"
#include "runtimerules/FrontError.h"

namespace kiv::front {

namespace {

constexpr std::size_t outputLimit = 2'000'000;
constexpr std::size_t errorTail = 6'000;

long long nowMilliseconds()
{
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return now.tv_sec * 1000LL + now.tv_nsec / 1'000'000;
}

std::string trimmed(const std::string &text)
{
    const std::size_t start = text.find_first_not_of(" \t\r\n\v\f");
    if (start == std::string::npos) {
        return {};
    }
    const std::size_t end = text.find_last_not_of(" \t\r\n\v\f");
    return text.substr(start, end - start + 1);
}

/// A started probe: its process (leading its own group) and the read ends of its output and
/// error pipes.
struct ProbeChild
{
    pid_t pid = -1;
    int output = -1;
    int errors = -1;
};

/// Starts the program with no input; throws when it cannot be started or executed, saying why.
ProbeChild startProbe(const std::string &executable, ProgramVectors &program)
{
    int output[2];
    int errors[2];
    // Closed by a successful exec; otherwise the child writes the reason it could not start.
    int startFailure[2];
    if (pipe2(output, O_CLOEXEC) != 0 || pipe2(errors, O_CLOEXEC) != 0 ||
        pipe2(startFailure, O_CLOEXEC) != 0) {
        throw FrontError(std::string("Could not start ") + executable + ": " + std::strerror(errno));
    }
    const pid_t child = fork();
    if (child < 0) {
        throw FrontError(std::string("Could not start ") + executable + ": " + std::strerror(errno));
    }
    if (child == 0) {
        const int nothing = open("/dev/null", O_RDONLY);
        dup2(nothing, STDIN_FILENO);
        dup2(output[1], STDOUT_FILENO);
        dup2(errors[1], STDERR_FILENO);
        setpgid(0, 0);
        execve(executable.c_str(), program.argv(), program.envp());
        const int reason = errno;
        [[maybe_unused]] const ssize_t written = write(startFailure[1], &reason, sizeof reason);
        _exit(127);
    }
    close(output[1]);
    close(errors[1]);
    close(startFailure[1]);
    int reason = 0;
    ssize_t received = 0;
    do {
        received = read(startFailure[0], &reason, sizeof reason);
    } while (received < 0 && errno == EINTR);
    close(startFailure[0]);
    if (received == static_cast<ssize_t>(sizeof reason)) {
        close(output[0]);
        close(errors[0]);
        while (waitpid(child, nullptr, 0) < 0 && errno == EINTR) {
        }
        // A status of 127 would hide which program was missing and why.
        throw FrontError("Could not run " + executable + ": " + std::strerror(reason));
    }
    return {child, output[0], errors[0]};
}

struct ProbeOutput
{
    std::string standardOutput;
    std::string standardError;
    bool timedOut = false;
};

/// Reads both pipes until they close or the time is up, and closes them.
ProbeOutput readProbe(const ProbeChild &child, int timeoutSeconds)
{
    ProbeOutput result;
    const long long deadline = nowMilliseconds() + timeoutSeconds * 1000LL;
    pollfd streams[2] = {{child.output, POLLIN, 0}, {child.errors, POLLIN, 0}};
    std::string *targets[2] = {&result.standardOutput, &result.standardError};
    int open = 2;
    while (open > 0) {
        const long long left = deadline - nowMilliseconds();
        if (left <= 0) {
            result.timedOut = true;
            break;
        }
        if (poll(streams, 2, static_cast<int>(left)) < 0 && errno != EINTR) {
            break;
        }
        for (int index = 0; index < 2; ++index) {
            if (streams[index].fd < 0 || streams[index].revents == 0) {
                continue;
            }
            char buffer[16384];
            const ssize_t count = read(streams[index].fd, buffer, sizeof buffer);
            if (count <= 0) {
                close(streams[index].fd);
                streams[index].fd = -1;
                --open;
                continue;
            }
            // Output past the limit is dropped; the probe's answer is a few bytes.
            if (targets[index]->size() < outputLimit) {
                targets[index]->append(buffer, static_cast<std::size_t>(count));
            }
        }
    }
    for (const pollfd &stream : streams) {
        if (stream.fd >= 0) {
            close(stream.fd);
        }
    }
    return result;
}

} // namespace

std::string runProbe(const std::string &executable, const std::vector<std::string> &arguments,
                     const Environment &environment, int timeoutSeconds)
{
    std::vector<std::string> argumentTexts{executable};
    argumentTexts.insert(argumentTexts.end(), arguments.begin(), arguments.end());
    ProgramVectors program(std::move(argumentTexts), environment);
    const ProbeChild child = startProbe(executable, program);
    const ProbeOutput output = readProbe(child, timeoutSeconds);
    if (output.timedOut) {
        kill(-child.pid, SIGKILL);
        kill(child.pid, SIGKILL);
    }
    int status = 0;
    while (waitpid(child.pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (output.timedOut) {
        throw FrontError("The command took longer than " + std::to_string(timeoutSeconds) +
                         " seconds and was stopped.");
    }
    const int exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    if (exitCode != 0) {
        const std::string tail = trimmed(output.standardError);
        if (tail.empty()) {
            throw FrontError("The command exited with status " + std::to_string(exitCode) + ".");
        }
        throw FrontError(tail.size() > errorTail ? tail.substr(tail.size() - errorTail) : tail);
    }
    return output.standardOutput;
}

} // namespace kiv::front
