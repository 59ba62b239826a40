#include "core/serving/SiteChildProcess.h"

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <set>

#include <QFile>
#include <QSocketNotifier>
#include <QTimer>

#include "core/foundation/EnvironmentMap.h"
#include "core/foundation/KIVError.h"
#include "core/foundation/NextSignal.h"
#include "core/foundation/SystemError.h"
#include "core/serving/ProcessKeeper.h"

namespace kiv {

namespace {

using OwnedCommandChildren::Identity;
using OwnedCommandChildren::ProcessEntry;

constexpr std::size_t childStackSize = 256 * 1024;
constexpr auto exitPollInterval = std::chrono::milliseconds(100);
constexpr int largestKillRounds = 8;

/// What the new process needs between clone and exec: plain pointers prepared beforehand, since
/// it shares our memory and may neither allocate nor take a lock.
struct LaunchArguments
{
    const char *keeper = nullptr;
    const char *executable = nullptr;
    char *const *argv = nullptr;
    char *const *envp = nullptr;
    const char *directory = nullptr;
    pid_t parent = 0;
    int output = -1;
    const SiteChildProcess::Account *account = nullptr;
    std::atomic<int> error = 0;
    /// Set with `error` when the working folder was what failed, so the error names the folder.
    std::atomic<bool> directoryFailed = false;
};

[[noreturn]] void failLaunch(LaunchArguments *arguments)
{
    arguments->error.store(errno == 0 ? EIO : errno);
    _exit(127);
}

/// Runs in the new process on its own stack, with every signal blocked.
int launchChild(void *argument)
{
    auto *arguments = static_cast<LaunchArguments *>(argument);
    // Default dispositions for everything: an ignored SIGPIPE or SIGTERM of ours must not be
    // inherited through exec. Signals the C library keeps for itself refuse quietly.
    struct sigaction defaults = {};
    defaults.sa_handler = SIG_DFL;
    for (int number = 1; number < NSIG; ++number) {
        if (number != SIGKILL && number != SIGSTOP) {
            sigaction(number, &defaults, nullptr);
        }
    }
    if (setsid() < 0 || prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0) != 0) {
        failLaunch(arguments);
    }
    // Before the death signal, which a change of user clears; the keeper and everything below it
    // then run as the account.
    if (arguments->account && !SiteChildProcess::becomeAccount(*arguments->account)) {
        failLaunch(arguments);
    }
    // The keeper ends with the app: should the app die without stopping it, the keeper ends
    // everything below it rather than leave it unowned with its port. An app that died before
    // this line can no longer send that signal, so the launch fails instead.
    if (prctl(PR_SET_PDEATHSIG, SIGTERM, 0, 0, 0) != 0) {
        failLaunch(arguments);
    }
    if (getppid() != arguments->parent) {
        errno = ESRCH;
        failLaunch(arguments);
    }
    // Output first: should the pipe itself have number 0, it is copied before stdin replaces it.
    if (dup2(arguments->output, STDOUT_FILENO) < 0 || dup2(arguments->output, STDERR_FILENO) < 0) {
        failLaunch(arguments);
    }
    const int input = open("/dev/null", O_RDONLY);
    if (input < 0 || (input != STDIN_FILENO && dup2(input, STDIN_FILENO) < 0)) {
        failLaunch(arguments);
    }
    if (arguments->directory != nullptr && chdir(arguments->directory) != 0) {
        arguments->directoryFailed.store(true);
        failLaunch(arguments);
    }
    // Nothing of ours beyond the three standard streams reaches the program.
    if (syscall(SYS_close_range, STDERR_FILENO + 1, ~0U, 0) != 0) {
        for (int descriptor = STDERR_FILENO + 1; descriptor < 65'536; ++descriptor) {
            close(descriptor);
        }
    }
    // The keeper reports a program it cannot run only in its log: a missing or forbidden one is
    // named here, as the start's error.
    if (access(arguments->executable, X_OK) != 0) {
        failLaunch(arguments);
    }
    // The keeper takes these only where it waits for them: one that arrives while it starts,
    // the app's death among them, stays pending until then.
    sigset_t kept;
    sigemptyset(&kept);
    for (const int number : {SIGTERM, SIGINT, SIGHUP, SIGCHLD}) {
        sigaddset(&kept, number);
    }
    sigprocmask(SIG_SETMASK, &kept, nullptr);
    execve(arguments->keeper, arguments->argv, arguments->envp);
    failLaunch(arguments);
}

/// Clones a process that shares our memory until it has called exec, as posix_spawn does, so a
/// large app costs no page-table copy; unlike posix_spawn it can become a session leader and a
/// subreaper on the way. It runs the keeper, which runs the program.
pid_t launch(const SiteChildProcess::Spawn &spawn)
{
    const QByteArray &keeper = ProcessKeeper::program();
    if (keeper.isEmpty()) {
        throw KIVError(
            QStringLiteral("KIV cannot start programs: its kiv-process-keeper is missing. Install KIV "
                           "again."));
    }
    std::vector<QByteArray> argumentTexts{keeper, spawn.executable};
    argumentTexts.insert(argumentTexts.end(), spawn.arguments.begin(), spawn.arguments.end());
    std::vector<QByteArray> environmentTexts = spawn.environment;
    const std::vector<char *> argv = nullTerminatedPointers(argumentTexts);
    const std::vector<char *> envp = nullTerminatedPointers(environmentTexts);

    LaunchArguments arguments;
    arguments.keeper = keeper.constData();
    arguments.executable = spawn.executable.constData();
    arguments.argv = argv.data();
    arguments.envp = envp.data();
    arguments.directory = spawn.directory ? spawn.directory->constData() : nullptr;
    arguments.output = spawn.output;
    arguments.parent = getpid();
    arguments.account = spawn.account ? &*spawn.account : nullptr;

    const pid_t pid = SiteChildProcess::cloneSharingMemory(launchChild, &arguments, childStackSize,
                                                           QString::fromUtf8(spawn.executable));
    if (const int error = arguments.error.load(); error != 0) {
        while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
        }
        // A missing working folder is not a missing program: name what is really missing.
        throwSystemError(
            error, QFile::decodeName(arguments.directoryFailed.load() ? *spawn.directory : spawn.executable));
    }
    return pid;
}

std::vector<ProcessEntry> readProcessTable()
{
    try {
        return OwnedCommandChildren::processTable();
    } catch (const KIVError &) {
        return {};
    }
}

} // namespace

bool SiteChildProcess::becomeAccount(const Account &account) noexcept
{
    return syscall(SYS_setgroups, account.groups.size(), account.groups.data()) == 0 &&
           syscall(SYS_setresgid, account.gid, account.gid, account.gid) == 0 &&
           syscall(SYS_setresuid, account.uid, account.uid, account.uid) == 0;
}

pid_t SiteChildProcess::cloneSharingMemory(int (*entry)(void *), void *argument, std::size_t stackSize,
                                           const QString &subject)
{
    void *stack =
        mmap(nullptr, stackSize, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
    if (stack == MAP_FAILED) {
        throwSystemError(errno, subject);
    }
    sigset_t all;
    sigfillset(&all);
    sigset_t previous;
    pthread_sigmask(SIG_SETMASK, &all, &previous);
    const pid_t pid =
        clone(entry, static_cast<char *>(stack) + stackSize, CLONE_VM | CLONE_VFORK | SIGCHLD, argument);
    const int cloneError = errno;
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    munmap(stack, stackSize);
    if (pid < 0) {
        throwSystemError(cloneError, subject);
    }
    return pid;
}

std::shared_ptr<SiteChildProcess> SiteChildProcess::spawn(const Spawn &spawn)
{
    const pid_t pid = launch(spawn);
    // Owners may drop the last reference from inside a handler of this very object (its exit
    // report leads to a stop), so it is deleted once control is back in the event loop.
    return std::shared_ptr<SiteChildProcess>(new SiteChildProcess(pid),
                                             [](SiteChildProcess *child) { child->deleteLater(); });
}

SiteChildProcess::SiteChildProcess(pid_t pid)
    : m_pid(pid)
    , m_processDescriptor(static_cast<int>(syscall(SYS_pidfd_open, pid, 0)))
{
    if (m_processDescriptor.isOpen()) {
        m_exitNotifier = new QSocketNotifier(m_processDescriptor.get(), QSocketNotifier::Read, this);
        connect(m_exitNotifier, &QSocketNotifier::activated, this, &SiteChildProcess::checkExit);
    } else {
        // A kernel without process descriptors: look now and then instead.
        m_exitPoll = new QTimer(this);
        m_exitPoll->setInterval(exitPollInterval);
        connect(m_exitPoll, &QTimer::timeout, this, &SiteChildProcess::checkExit);
        m_exitPoll->start();
    }
}

SiteChildProcess::~SiteChildProcess()
{
    delete m_exitNotifier; // before its descriptor closes
    m_exitNotifier = nullptr;
    if (m_reaped) {
        return;
    }
    // Only reached when nobody stopped the program: end it rather than leave an orphan behind.
    if (!m_status) {
        ::kill(m_pid, SIGKILL);
    }
    killMembers();
    while (waitpid(m_pid, nullptr, 0) < 0 && errno == EINTR) {
    }
}

void SiteChildProcess::checkExit()
{
    if (m_status || m_reaped) {
        return;
    }
    siginfo_t info{};
    // WNOWAIT: the status is read but the process stays a zombie, keeping its number ours.
    if (waitid(P_PID, static_cast<id_t>(m_pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0 ||
        info.si_pid != m_pid) {
        return;
    }
    m_status = info.si_status;
    if (m_exitNotifier != nullptr) {
        m_exitNotifier->setEnabled(false);
    }
    if (m_exitPoll != nullptr) {
        m_exitPoll->stop();
    }
    Q_EMIT exited(*m_status);
}

void SiteChildProcess::signal(int signal) const
{
    if (!m_reaped) {
        ::kill(m_pid, signal);
    }
}

std::vector<OwnedCommandChildren::Identity> SiteChildProcess::members() const
{
    if (m_reaped) {
        return {};
    }
    const std::vector<ProcessEntry> table = readProcessTable();
    std::vector<Identity> found = OwnedCommandChildren::snapshot(m_pid, table);
    std::set<std::int32_t> listed;
    for (const Identity &identity : found) {
        listed.insert(identity.pid);
    }
    for (const ProcessEntry &entry : table) {
        const bool inSession = entry.session == m_pid || entry.processGroup == m_pid;
        if (inSession && entry.identity.pid != m_pid && !entry.hasEnded() &&
            !listed.contains(entry.identity.pid)) {
            found.push_back(entry.identity);
        }
    }
    return found;
}

void SiteChildProcess::killMembers() const
{
    for (int round = 0; round < largestKillRounds; ++round) {
        const std::vector<Identity> remaining = members();
        if (remaining.empty()) {
            return;
        }
        for (const Identity &identity : remaining) {
            identity.signalIfAlive(SIGKILL);
        }
    }
}

QCoro::Task<> SiteChildProcess::waitForExit(std::chrono::milliseconds timeout)
{
    checkExit();
    if (isRunning()) {
        co_await NextSignal(this, &SiteChildProcess::exited, timeout);
    }
}

void SiteChildProcess::reap()
{
    checkExit();
    if (m_reaped || !m_status) {
        return;
    }
    while (waitpid(m_pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    m_reaped = true;
    if (m_exitNotifier != nullptr) {
        // Possibly reached from the notifier's own activation: it goes with the descriptor, later.
        m_exitNotifier->setEnabled(false);
        m_exitNotifier->deleteLater();
        m_exitNotifier = nullptr;
    }
}

} // namespace kiv
