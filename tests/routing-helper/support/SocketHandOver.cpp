#include "support/SocketHandOver.h"

#include <cstring>
#include <stdexcept>

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

extern char **environ;

namespace kiv::routing::test {

namespace {

constexpr const char pidPrefix[] = "LISTEN_PID=";
constexpr int pidDigits = 20;
constexpr int parkedDescriptors = 1000;

} // namespace

SocketHandOver::SocketHandOver(std::string program, std::vector<std::string> arguments,
                               std::vector<NamedSocket> sockets, std::vector<std::string> extraEnvironment)
    : m_program(std::move(program))
    , m_arguments(std::move(arguments))
{
    for (char **entry = environ; *entry != nullptr; ++entry) {
        if (std::strncmp(*entry, "LISTEN_", 7) != 0) {
            m_environment.emplace_back(*entry);
        }
    }
    std::string names;
    for (const NamedSocket &socket : sockets) {
        names += (names.empty() ? "" : ":") + socket.name;
        m_descriptors.push_back(socket.descriptor);
    }
    m_environment.push_back("LISTEN_FDS=" + std::to_string(sockets.size()));
    m_environment.push_back("LISTEN_FDNAMES=" + names);
    m_pidEntry = m_environment.size();
    m_environment.push_back(std::string(pidPrefix) + std::string(pidDigits, '0'));
    for (std::string &entry : extraEnvironment) {
        m_environment.push_back(std::move(entry));
    }

    m_argumentPointers.push_back(m_program.data());
    for (std::string &argument : m_arguments) {
        m_argumentPointers.push_back(argument.data());
    }
    m_argumentPointers.push_back(nullptr);
    for (std::string &entry : m_environment) {
        m_environmentPointers.push_back(entry.data());
    }
    m_environmentPointers.push_back(nullptr);
}

void SocketHandOver::exec(std::optional<uid_t> user, int standardError)
{
    // LISTEN_PID names this very process, which exec keeps.
    char *pid = m_environment[m_pidEntry].data();
    pid_t value = ::getpid();
    char *digit = pid + sizeof pidPrefix - 1 + pidDigits;
    *digit = '\0';
    do {
        *--digit = static_cast<char>('0' + value % 10);
        value /= 10;
    } while (value > 0);
    std::memmove(pid + sizeof pidPrefix - 1, digit, std::strlen(digit) + 1);

    // Park the sockets above the range first so that moving them down never overwrites one.
    if (standardError >= 0 && ::dup2(standardError, STDERR_FILENO) != STDERR_FILENO) {
        ::_exit(125);
    }
    const auto count = static_cast<int>(m_descriptors.size());
    for (int index = 0; index < count; ++index) {
        if (::dup2(m_descriptors[static_cast<std::size_t>(index)], parkedDescriptors + index) !=
            parkedDescriptors + index) {
            ::_exit(125);
        }
    }
    for (int index = 0; index < count; ++index) {
        if (::dup2(parkedDescriptors + index, 3 + index) != 3 + index) {
            ::_exit(125);
        }
    }
    ::syscall(SYS_close_range, 3 + count, ~0U, 0);
    if (user && (::setgroups(0, nullptr) != 0 || ::setresgid(*user, *user, *user) != 0 ||
                 ::setresuid(*user, *user, *user) != 0)) {
        ::_exit(125);
    }
    ::execve(m_program.c_str(), m_argumentPointers.data(), m_environmentPointers.data());
    ::_exit(127);
}

pid_t SocketHandOver::spawn(std::optional<uid_t> user, int standardError)
{
    const pid_t child = ::fork();
    if (child == 0) {
        exec(user, standardError);
    }
    if (child < 0) {
        throw std::runtime_error("could not fork");
    }
    return child;
}

std::optional<int> waitForExit(pid_t child, std::chrono::milliseconds timeout)
{
    const int process = static_cast<int>(::syscall(SYS_pidfd_open, child, 0));
    if (process < 0) {
        throw std::runtime_error("pidfd_open failed");
    }
    pollfd ended{process, POLLIN, 0};
    const bool exited = ::poll(&ended, 1, static_cast<int>(timeout.count())) == 1;
    ::close(process);
    if (!exited) {
        return std::nullopt;
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

} // namespace kiv::routing::test
