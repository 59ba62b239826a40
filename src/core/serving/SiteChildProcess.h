#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include <QByteArray>
#include <QObject>

#include <qcoro/qcorotask.h>

#include "core/foundation/FileDescriptor.h"
#include "core/foundation/OwnedCommandChildren.h"

class QSocketNotifier;
class QTimer;

namespace kiv {

/// One launched program of a site, as the kernel sees it. The program runs under the process
/// keeper (`kiv-process-keeper`), which leads a session and process group of its own and is the
/// subreaper of everything the program starts, so a double-forked or daemonised descendant is
/// still found below it or in its session. The keeper ends every process below it when the
/// program ends, when it is signalled and when the app dies, however the app ends, and then ends
/// as the program did. This object names the keeper: it stays unreaped (a zombie once it has
/// ended) until `reap()`, and meanwhile its number, which is also the number of the session and
/// group, can name no other process. Its end is noticed from the event loop through a process
/// descriptor. Main thread only.
class SiteChildProcess final : public QObject
{
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(SiteChildProcess)
public:
    /// The account a program runs as instead of KIV's own.
    struct Account
    {
        uid_t uid = 0;
        gid_t gid = 0;
        std::vector<gid_t> groups; ///< its supplementary groups, read before the launch
    };

    struct Spawn
    {
        QByteArray executable;               ///< absolute path, encoded for the file system
        std::vector<QByteArray> arguments;   ///< the arguments after the program name
        std::vector<QByteArray> environment; ///< "NAME=value" texts
        std::optional<QByteArray> directory;
        int output = -1; ///< descriptor that receives standard output and standard error
        /// The account the program runs as; none: KIV's own. The program still ends with KIV.
        std::optional<Account> account;
    };

    /// In a process cloned by `cloneSharingMemory`: takes on `account` (its groups, group and
    /// user) with the kernel's calls, not the C library's, whose wrappers would change every thread
    /// of the app whose memory the process shares. Safe between clone and exec; false on a refusal.
    static bool becomeAccount(const Account &account) noexcept;

    /// Runs `entry(argument)` in a new process that shares this one's memory until it execs or
    /// ends (the caller waits until then), on a stack of its own of `stackSize` bytes, with every
    /// signal blocked, so that no handler of ours runs in it. Returns its number; throws the
    /// platform's error naming `subject` when it cannot be made.
    static pid_t cloneSharingMemory(int (*entry)(void *), void *argument, std::size_t stackSize,
                                    const QString &subject);

    /// Starts the program under the keeper. Throws the platform's error when it cannot be
    /// started: a missing or forbidden program or working folder, or a missing keeper.
    static std::shared_ptr<SiteChildProcess> spawn(const Spawn &spawn);
    ~SiteChildProcess() override;

    pid_t pid() const { return m_pid; }
    /// True from the launch until the program has ended.
    bool isRunning() const { return !m_status && !m_reaped; }
    /// The exit status once ended: the program's exit code, or the number of the signal that
    /// ended it.
    std::optional<std::int32_t> exitStatus() const { return m_status; }

    /// Signals the program itself; nothing once it has been reaped.
    void signal(int signal) const;

    /// Every other process of this program while it is unreaped: its descendants (children first,
    /// then grandchildren ...) followed by the live members of its session or process group that
    /// are no longer below it. Empty after `reap()` or when the process table cannot be read.
    std::vector<OwnedCommandChildren::Identity> members() const;

    /// SIGKILL to every member, again until none is left (a member may fork while it is killed).
    void killMembers() const;

    /// Waits at most `timeout` for the program to end; returns at once when it has.
    QCoro::Task<> waitForExit(std::chrono::milliseconds timeout);

    /// Collects the ended program's status from the kernel, releasing its number. Only an ended
    /// program is reaped; afterwards nothing is signalled through this object any more.
    void reap();

Q_SIGNALS:
    /// Emitted once, when the program has ended.
    void exited(std::int32_t status);

private:
    explicit SiteChildProcess(pid_t pid);
    void checkExit();

    pid_t m_pid = -1;
    FileDescriptor m_processDescriptor;
    QSocketNotifier *m_exitNotifier = nullptr;
    QTimer *m_exitPoll = nullptr;
    std::optional<std::int32_t> m_status;
    bool m_reaped = false;
};

} // namespace kiv
