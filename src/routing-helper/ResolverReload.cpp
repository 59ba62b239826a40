#include "routing-helper/ResolverReload.h"

#include <cerrno>
#include <csignal>
#include <cstring>

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include "routing-helper/Descriptor.h"
#include "routing-helper/HelperLog.h"

namespace kiv::routing {

namespace {

/// Spawn attributes that undo what the helper set up for itself: the child gets an empty signal
/// mask and default signal actions, so it can be stopped and can notice broken pipes.
class CleanSignals
{
public:
    CleanSignals()
    {
        ::posix_spawnattr_init(&m_attributes);
        sigset_t none;
        sigemptyset(&none);
        sigset_t all;
        sigfillset(&all);
        ::posix_spawnattr_setsigmask(&m_attributes, &none);
        ::posix_spawnattr_setsigdefault(&m_attributes, &all);
        ::posix_spawnattr_setflags(&m_attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    }
    ~CleanSignals() { ::posix_spawnattr_destroy(&m_attributes); }
    CleanSignals(const CleanSignals &) = delete;
    CleanSignals &operator=(const CleanSignals &) = delete;
    const posix_spawnattr_t *get() const { return &m_attributes; }

private:
    posix_spawnattr_t m_attributes;
};

class QuietInput
{
public:
    QuietInput()
    {
        ::posix_spawn_file_actions_init(&m_actions);
        ::posix_spawn_file_actions_addopen(&m_actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    }
    ~QuietInput() { ::posix_spawn_file_actions_destroy(&m_actions); }
    QuietInput(const QuietInput &) = delete;
    QuietInput &operator=(const QuietInput &) = delete;
    const posix_spawn_file_actions_t *get() const { return &m_actions; }

private:
    posix_spawn_file_actions_t m_actions;
};

std::string describe(const std::vector<std::string> &command)
{
    std::string text;
    for (const std::string &word : command) {
        text += text.empty() ? "" : " ";
        text += word;
    }
    return text;
}

} // namespace

void reloadResolver(const std::vector<std::string> &command, std::chrono::milliseconds timeout)
{
    if (command.empty()) {
        return;
    }
    std::vector<char *> arguments;
    for (const std::string &word : command) {
        arguments.push_back(const_cast<char *>(word.c_str()));
    }
    arguments.push_back(nullptr);
    char path[] = "PATH=/usr/sbin:/usr/bin:/sbin:/bin";
    char locale[] = "LC_ALL=C";
    char *environment[] = {path, locale, nullptr};

    const CleanSignals signals;
    const QuietInput input;
    pid_t child = -1;
    const int spawned =
        ::posix_spawn(&child, arguments[0], input.get(), signals.get(), arguments.data(), environment);
    if (spawned != 0) {
        logLine("Could not reload the system resolver (" + describe(command) +
                "): " + std::strerror(spawned) + ".");
        return;
    }
    // glibc 2.36 declares pidfd_open without C linkage in C++, so the system call is made directly.
    const Descriptor process(static_cast<int>(::syscall(SYS_pidfd_open, child, 0)));
    pollfd ended{process.get(), POLLIN, 0};
    if (!process || ::poll(&ended, 1, static_cast<int>(timeout.count())) != 1) {
        ::kill(child, SIGKILL);
    }
    int status = 0;
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        logLine("Could not reload the system resolver (" + describe(command) +
                "); it reads the .test setting at its next start.");
    }
}

} // namespace kiv::routing
