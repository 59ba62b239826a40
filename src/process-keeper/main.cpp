// kiv-process-keeper PROGRAM [ARGUMENT...]
//
// KIV starts every long-running program of its own (a site's server, PHP-FPM, a gateway, a
// project task) through this keeper. KIV makes it the leader of a new session and the subreaper
// of everything below it, sets SIGTERM as the signal it gets when KIV dies, and starts it with
// SIGTERM and SIGCHLD blocked. The keeper runs PROGRAM as its only child, with the standard
// streams, folder and environment it was given itself.
//
// A double-forked or daemonised descendant is re-parented to the keeper, never to init, so the
// keeper sees every process the program made. When the program ends, when the keeper is asked to
// end (SIGTERM, SIGINT, SIGHUP) or when KIV dies, it asks every process below it to end, kills
// what is left after a grace period, and exits only once none is left: as the program did, with
// its exit code or by the signal that ended it. Nothing it was given outlives it, however KIV
// itself ended.
//
// It shares no code with the other programs and links no Qt: it lives as long as its program,
// once for each, so it stays small.
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

extern char **environ;

namespace {

/// Time the processes get to end by themselves before they are killed; KIV's own stop gives the
/// same.
constexpr long gracePeriodMilliseconds = 750;
constexpr long pollMilliseconds = 10;

struct Process
{
    pid_t pid = 0;
    pid_t parent = 0;
    std::uint64_t startTicks = 0;
    bool zombie = false;
};

std::optional<Process> readProcess(const char *name)
{
    const std::string path = std::string("/proc/") + name + "/stat";
    const int file = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (file < 0) {
        return std::nullopt;
    }
    char buffer[1024];
    const ssize_t length = ::read(file, buffer, sizeof buffer - 1);
    ::close(file);
    if (length <= 0) {
        return std::nullopt;
    }
    buffer[length] = '\0';
    // "pid (name) state ppid ...": the name may hold anything, so fields count after its last ')'.
    const char *nameEnd = std::strrchr(buffer, ')');
    if (nameEnd == nullptr || nameEnd[1] != ' ') {
        return std::nullopt;
    }
    Process process;
    process.pid = static_cast<pid_t>(std::atol(name));
    char state = '?';
    unsigned long long start = 0;
    int parent = 0;
    // state, ppid, then 17 fields up to the start time (the 22nd field of the line).
    if (std::sscanf(nameEnd + 2,
                    "%c %d %*s %*s %*s %*s %*s %*s %*s %*s %*s %*s %*s %*s %*s %*s %*s %*s %*s %llu", &state,
                    &parent, &start) != 3) {
        return std::nullopt;
    }
    process.parent = parent;
    process.startTicks = start;
    process.zombie = state == 'Z' || state == 'X';
    return process;
}

/// Every process below the keeper that has not ended, the deepest generation first, so that no
/// parent sees its child end and starts another before it is signalled itself.
std::vector<Process> descendants()
{
    std::multimap<pid_t, Process> byParent;
    if (DIR *listing = ::opendir("/proc")) {
        while (const dirent *entry = ::readdir(listing)) {
            if (entry->d_name[0] < '1' || entry->d_name[0] > '9') {
                continue;
            }
            if (const std::optional<Process> process = readProcess(entry->d_name)) {
                byParent.emplace(process->parent, *process);
            }
        }
        ::closedir(listing);
    }
    std::vector<Process> found;
    std::vector<pid_t> generation{::getpid()};
    std::set<pid_t> seen{::getpid()};
    while (!generation.empty()) {
        std::vector<pid_t> next;
        for (const pid_t parent : generation) {
            const auto [first, last] = byParent.equal_range(parent);
            for (auto child = first; child != last; ++child) {
                if (seen.insert(child->second.pid).second) {
                    found.push_back(child->second);
                    next.push_back(child->second.pid);
                }
            }
        }
        generation = std::move(next);
    }
    std::vector<Process> living;
    for (auto process = found.rbegin(); process != found.rend(); ++process) {
        if (!process->zombie) {
            living.push_back(*process);
        }
    }
    return living;
}

/// Signals `process` only while its number still names it: the check and the signal go through
/// one process descriptor, so a number given out anew in between is never signalled.
void signalProcess(const Process &process, int signal)
{
    const int descriptor = static_cast<int>(::syscall(SYS_pidfd_open, process.pid, 0));
    if (descriptor < 0) {
        return;
    }
    const std::string name = std::to_string(process.pid);
    const std::optional<Process> now = readProcess(name.c_str());
    if (now && now->startTicks == process.startTicks) {
        ::syscall(SYS_pidfd_send_signal, descriptor, signal, nullptr, 0);
    }
    ::close(descriptor);
}

long long nowMilliseconds()
{
    timespec now = {};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<long long>(now.tv_sec) * 1000 + now.tv_nsec / 1'000'000;
}

/// Ends as the program ended: with its exit code, or by the same signal.
[[noreturn]] void exitAs(int status)
{
    if (WIFEXITED(status)) {
        ::_exit(WEXITSTATUS(status));
    }
    const int signal = WTERMSIG(status);
    // The program's core, if it made one, is its own; the keeper leaves none of its own.
    const rlimit noCore = {0, 0};
    ::setrlimit(RLIMIT_CORE, &noCore);
    struct sigaction defaults = {};
    defaults.sa_handler = SIG_DFL;
    ::sigaction(signal, &defaults, nullptr);
    sigset_t only;
    sigemptyset(&only);
    sigaddset(&only, signal);
    ::sigprocmask(SIG_UNBLOCK, &only, nullptr);
    ::kill(::getpid(), signal);
    ::_exit(128 + signal);
}

} // namespace

int main(int argc, char **argv)
{
    if (argc < 2) {
        std::fprintf(stderr, "kiv-process-keeper: name the program to run.\n");
        return 127;
    }
    sigset_t handled;
    sigemptyset(&handled);
    for (const int signal : {SIGTERM, SIGINT, SIGHUP, SIGCHLD}) {
        sigaddset(&handled, signal);
    }
    ::sigprocmask(SIG_BLOCK, &handled, nullptr);
    // Started by anything else than KIV, it still keeps what it starts.
    ::prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0);

    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigmask(&attributes, &none);
    posix_spawnattr_setsigdefault(&attributes, &handled);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    pid_t program = 0;
    const int failure = ::posix_spawn(&program, argv[1], nullptr, &attributes, argv + 1, environ);
    posix_spawnattr_destroy(&attributes);
    if (failure != 0) {
        std::fprintf(stderr, "kiv-process-keeper: %s: %s\n", argv[1], std::strerror(failure));
        return 127;
    }

    std::optional<int> programStatus;
    bool ending = false;
    long long graceEnd = 0;
    std::set<std::pair<pid_t, std::uint64_t>> asked;
    for (;;) {
        // Children the keeper inherited as the subreaper are reaped too, so none lingers.
        int status = 0;
        for (pid_t reaped = ::waitpid(-1, &status, WNOHANG); reaped > 0;
             reaped = ::waitpid(-1, &status, WNOHANG)) {
            if (reaped == program) {
                programStatus = status;
                ending = true;
            }
        }
        if (ending) {
            if (graceEnd == 0) {
                graceEnd = nowMilliseconds() + gracePeriodMilliseconds;
            }
            const std::vector<Process> left = descendants();
            if (left.empty() && programStatus) {
                exitAs(*programStatus);
            }
            const bool force = nowMilliseconds() >= graceEnd;
            for (const Process &process : left) {
                if (force) {
                    signalProcess(process, SIGKILL);
                } else if (asked.insert({process.pid, process.startTicks}).second) {
                    signalProcess(process, SIGTERM);
                }
            }
        }
        siginfo_t info = {};
        int received = -1;
        if (ending) {
            const timespec poll = {0, pollMilliseconds * 1'000'000};
            received = ::sigtimedwait(&handled, &info, &poll);
        } else {
            received = ::sigwaitinfo(&handled, &info);
        }
        if (received == SIGTERM || received == SIGINT || received == SIGHUP) {
            ending = true;
        }
    }
}
