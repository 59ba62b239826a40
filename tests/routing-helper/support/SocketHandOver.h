#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include <sys/types.h>

namespace kiv::routing::test {

struct NamedSocket
{
    std::string name;
    int descriptor = -1;
};

/// Starts a program with listening sockets handed over exactly as systemd's socket activation
/// does: descriptors from 3 on, LISTEN_FDS, LISTEN_PID (the started process) and LISTEN_FDNAMES.
/// Everything is prepared in the constructor so that the forked child only makes system calls.
class SocketHandOver
{
public:
    SocketHandOver(std::string program, std::vector<std::string> arguments, std::vector<NamedSocket> sockets,
                   std::vector<std::string> extraEnvironment = {});

    /// Replaces the calling process, optionally as `user` (with its group of the same number)
    /// and with standard error going to `standardError`.
    [[noreturn]] void exec(std::optional<uid_t> user = std::nullopt, int standardError = -1);
    /// Forks and execs in the child; gives the child's process id.
    pid_t spawn(std::optional<uid_t> user = std::nullopt, int standardError = -1);

private:
    std::string m_program;
    std::vector<std::string> m_arguments;
    std::vector<std::string> m_environment;
    std::vector<int> m_descriptors;
    std::vector<char *> m_argumentPointers;
    std::vector<char *> m_environmentPointers;
    std::size_t m_pidEntry = 0;
};

/// The exit status of `child`, 128 plus the signal number when a signal ended it, or nothing
/// when it still runs after `timeout` (it is then left running).
std::optional<int> waitForExit(pid_t child, std::chrono::milliseconds timeout);

} // namespace kiv::routing::test
