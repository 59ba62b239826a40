#pragma once

#include <csignal>
#include <cstdint>
#include <memory>
#include <optional>

#include <QObject>
#include <QProcess>
#include <QString>
#include <QStringList>

#include "core/foundation/EnvironmentMap.h"
#include "core/foundation/OwnedCommandChildren.h"
#include "core/services/processes/ServiceAccount.h"

namespace kiv {

class ServiceLogWriter;

/// The server program of one instance launch. It runs in a session and process group of its
/// own, reads nothing, and sends standard output and error together to the instance's log. It
/// ends with the app: should the app die without stopping it, it is sent SIGTERM, also when it
/// runs as another account. Main thread only.
class ServiceProcess final : public QObject
{
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(ServiceProcess)

public:
    struct Launch
    {
        QString executable;
        QStringList arguments;
        EnvironmentMap environment; ///< the whole environment of the program
        QString directory;
        /// The account the program runs as; none: KIV's own.
        std::optional<ServiceAccount::Identity> account;
        /// Sent to the program when the app dies: the signal of its engine's clean shutdown.
        int parentDeathSignal = SIGTERM;
    };

    ServiceProcess(std::shared_ptr<ServiceLogWriter> log, QObject *parent = nullptr);
    /// A program still running here is killed: no server may outlive the object that owns it.
    ~ServiceProcess() override;

    /// Starts the program. Throws the platform's error when it cannot be started.
    void start(const Launch &launch);

    bool isRunning() const;
    /// 0 before the start and after the end.
    std::int32_t pid() const;
    /// The exit status once ended: the exit code, or the number of the signal that ended it.
    std::optional<std::int32_t> exitStatus() const { return m_status; }
    /// The program's descendants now (children first), for a termination that outlasts them.
    std::vector<OwnedCommandChildren::Identity> descendants() const;

    /// SIGTERM to the program itself.
    void terminate();
    /// SIGKILL to the program itself.
    void kill();
    /// Blocks until the program has ended or `milliseconds` passed (-1: no limit); true when it
    /// has ended. Only for the way out of the app, when no event loop turns any more.
    bool waitForExit(int milliseconds);

    /// From now on an exit is no longer announced through `exited`: a requested stop ends it.
    void clearExitHandler() { m_announcesExit = false; }
    /// Output still arriving is no longer written to the log.
    void clearLogHandler();

Q_SIGNALS:
    /// Emitted once, when the program ended on its own (see `clearExitHandler`).
    void exited(std::int32_t status);

private:
    void forwardOutput();
    void finish(int exitCode);

    QProcess m_process;
    std::shared_ptr<ServiceLogWriter> m_log;
    std::optional<std::int32_t> m_status;
    bool m_announcesExit = true;
};

} // namespace kiv
