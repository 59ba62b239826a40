#pragma once

#include <signal.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <qcoro/qcorotask.h>

#include "core/externaldb/connections/ExternalDatabaseClient.h"
#include "core/externaldb/connections/ExternalDatabaseConnection.h"
#include "core/externaldb/connections/ExternalDatabaseProbe.h"
#include "core/foundation/CancellationToken.h"
#include "core/foundation/OwnedCommandChildren.h"
#include "platform/sandbox/ProcessSandbox.h"

namespace kiv {

/// A running recovery server: the sandbox launcher, a child of the app named by process id and start
/// time so that a reused id is never signalled. The server program itself runs below the launcher,
/// as a child of the sandbox's reaper.
class ExternalDatabaseRecoveryProcess final
{
public:
    /// `shutdownSignal`: what asks the server to shut down (see `shutdownSignal()`).
    explicit ExternalDatabaseRecoveryProcess(OwnedCommandChildren::Identity launcher,
                                             int shutdownSignal = SIGINT);
    const OwnedCommandChildren::Identity &launcher() const { return m_launcher; }
    /// Whether the launcher still runs; an ended one is reaped on the way.
    bool isRunning() const;
    /// Collects an ended launcher's status, so it does not stay behind as a zombie.
    void reapIfEnded() const;
    /// Whether `pid` is the launcher or one of its descendants now.
    bool owns(std::int64_t pid) const;
    /// The server program below the launcher, once the sandbox has started it.
    std::optional<OwnedCommandChildren::Identity> server() const;
    /// The shutdown signal to the server program (the launcher would only die of it, and not pass
    /// it on).
    void interrupt() const;

    /// The signal that asks `kind`'s server to shut down at once: SIGINT (PostgreSQL's fast
    /// shutdown); MySQL and MariaDB ignore it and shut down at SIGTERM.
    static int shutdownSignal(ServiceKind kind);

private:
    OwnedCommandChildren::Identity m_launcher;
    int m_shutdownSignal = SIGINT;
};

/// The installation's own server program run sandboxed on a private snapshot, on a private socket
/// (and for MySQL and MariaDB reached by TCP, a private loopback port), so that a copy can read
/// the snapshot like any running server.
namespace ExternalDatabaseRecoveryServer {

/// What the start needs from the import.
struct Request
{
    ServiceKind kind = ServiceKind::postgresql;
    QString root;    ///< the snapshot folder, holding "data"
    QString sockets; ///< the private socket folder
    QString engine;  ///< the installation's server program, links resolved
    QString release;
    QString digest;
    ExternalDatabaseConnection connection; ///< the caller's connection to the installation
    QString password;
    ExternalDatabaseClient::Context context;
    /// Where a private TCP port comes from; none: `allocateLoopbackPort`.
    std::function<int()> portSource;
};

struct Started
{
    ExternalDatabaseConnection connection;
    std::unique_ptr<ExternalDatabaseRecoveryProcess> process;
    ExternalDatabaseProbe probe;
};

/// A TCP port the system considers free on 127.0.0.1. Throws KIVError.
int allocateLoopbackPort();

/// The server's arguments. For PostgreSQL it also refuses a replica, removes the left-over
/// process files from the snapshot's data and writes the two configuration files into `root`.
/// Throws KIVError or the platform's error.
QStringList recoveryArguments(ServiceKind kind, const QString &data, const QString &root,
                              const QString &sockets, std::optional<int> privatePort,
                              const std::optional<QString> &verifiedEngineRelease);

/// Writable: only the snapshot and the socket folder (links resolved); hidden: the installation's
/// data folder; a network of its own unless a private TCP port must be reachable from outside.
ProcessSandbox::Profile recoverySandbox(const QString &snapshot, const QString &sockets,
                                        const QString &original, bool privateNetwork);

/// The connection that leads to the recovery server.
ExternalDatabaseConnection recoveryConnection(const ExternalDatabaseConnection &connection,
                                              const QString &sockets, std::optional<int> privatePort,
                                              const QString &release, const QString &digest);

/// Asks the server of `connection` which data folder it serves; the answer is trimmed.
QCoro::Task<QString> servedDataFolder(ExternalDatabaseConnection connection, QString password,
                                      ExternalDatabaseClient::Context context, CancellationToken cancel);

/// Launches the server in its sandbox and waits until it answers on the snapshot. A private port is
/// only probed free, so another program may take it before the server binds it: a server that
/// ends refusing its port is started again on another one. On failure the server is stopped and
/// the socket folder removed; the snapshot and its logs stay.
QCoro::Task<Started> start(Request request, CancellationToken cancel);

/// Interrupts the server, kills it and its descendants after 10 seconds, and waits for the end.
QCoro::Task<> stopProcess(ExternalDatabaseRecoveryProcess process);

} // namespace ExternalDatabaseRecoveryServer
} // namespace kiv
