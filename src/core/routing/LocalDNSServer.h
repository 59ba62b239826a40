#pragma once

#include <array>
#include <chrono>
#include <memory>
#include <thread>

#include <QSet>
#include <QString>

namespace kiv {

class LocalDNSHostSet;
class LocalDNSServerLoop;

/// KIV's own DNS server for `.test` names: answers on 127.0.0.1 at one unprivileged port, over
/// UDP and TCP at once, with 127.0.0.1 for every name in its host set (LocalDNSMessage decides
/// each answer). The sockets are served on threads of the server's own (one for TCP, two reading
/// datagrams), so a busy main thread never delays a look-up; the public operations belong to the
/// thread that owns the server.
///
/// UDP is served datagram by datagram. A TCP connection carries exactly one query and gets at
/// most one answer; at most `largestConnectionCount` are open at once, each for at most
/// `connectionLifetime`. Anything the server does not accept is dropped without a reply.
class LocalDNSServer final
{
public:
    static constexpr int largestConnectionCount = 64;
    static constexpr std::chrono::seconds connectionLifetime{3};

    LocalDNSServer();
    ~LocalDNSServer();
    LocalDNSServer(const LocalDNSServer &) = delete;
    LocalDNSServer &operator=(const LocalDNSServer &) = delete;

    /// True from a successful start until the next stop.
    bool isRunning() const { return m_loop != nullptr; }
    /// The port given to the last start; 0 before the first, kept after a stop.
    quint16 port() const { return m_port; }

    /// Listens on 127.0.0.1 at `port` over UDP and TCP and answers for `hosts` (as `update`).
    /// Returns once both sockets accept queries. Throws KIVError when the server already runs or
    /// `port` is privileged (nothing changes then), and when a socket cannot take the port (the
    /// server stays stopped).
    void start(quint16 port, const QSet<QString> &hosts);

    /// Replaces the host set: names are lower-cased and those outside ".test" dropped. Every
    /// query answered after this returns sees the new set, also across a stop and a start.
    void update(const QSet<QString> &hosts);

    /// Closes both sockets and every open connection and waits for the serving threads to end,
    /// so nothing that arrived before is answered afterwards. Safe when already stopped.
    void stop();

private:
    void joinThreads();

    quint16 m_port = 0;
    std::shared_ptr<const LocalDNSHostSet> m_hosts;
    std::unique_ptr<LocalDNSServerLoop> m_loop;
    std::thread m_thread;
    std::array<std::thread, 2> m_datagramThreads;
};

} // namespace kiv
