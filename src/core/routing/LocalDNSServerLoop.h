#pragma once

#include <sys/epoll.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>

#include <QByteArray>

#include "core/foundation/FileDescriptor.h"

namespace kiv {

class LocalDNSHostSet;

/// The sockets of a running LocalDNSServer and the loops that serve them. Construction binds
/// both sockets (so a taken port fails there, on the caller's thread); until `requestStop`, `run`
/// then serves the TCP side on one thread and `runDatagrams` the UDP socket on each thread that
/// calls it (a thread spends most of its time in the kernel sending answers, so a burst is read
/// by more than one). Only `setHosts` and `requestStop` may be called while they run.
///
/// The UDP socket is in no event queue: its readers wait in their receive call. While an event
/// queue watches a socket, every answer the socket sends wakes that queue's entry once more (the
/// kernel announces the freed send space to every watcher), about 4 % of a busy server's time.
class LocalDNSServerLoop
{
public:
    /// Throws KIVError "Could not start KIV DNS: ..." when a socket cannot take the port.
    LocalDNSServerLoop(quint16 port, std::shared_ptr<const LocalDNSHostSet> hosts);
    ~LocalDNSServerLoop();
    LocalDNSServerLoop(const LocalDNSServerLoop &) = delete;
    LocalDNSServerLoop &operator=(const LocalDNSServerLoop &) = delete;

    void run();
    void runDatagrams();
    void requestStop();
    void setHosts(std::shared_ptr<const LocalDNSHostSet> hosts);

private:
    using Clock = std::chrono::steady_clock;

    struct Connection
    {
        FileDescriptor socket;
        Clock::time_point deadline;
        QByteArray received;
        QByteArray answer; // framed answer still to send; empty while reading
        qsizetype sent = 0;
    };

    enum class Framing
    {
        Incomplete,
        Drop,
        Complete
    };

    std::shared_ptr<const LocalDNSHostSet> currentHosts() const;
    void watch(int socket, std::uint32_t events, std::uint64_t token, int operation = EPOLL_CTL_ADD);

    void acceptConnections();
    void serveConnection(std::uint64_t token);
    /// The next three return whether the connection stays open.
    bool readQuery(Connection &connection, std::uint64_t token);
    bool answerQuery(Connection &connection, std::uint64_t token);
    bool sendAnswer(Connection &connection);
    void handleDeadlines(Clock::time_point now);
    int waitMilliseconds(Clock::time_point now) const;

    static Framing frame(const QByteArray &received);

    FileDescriptor m_epoll;
    FileDescriptor m_wake;
    FileDescriptor m_datagrams;
    FileDescriptor m_listener;

    mutable std::mutex m_hostsLock;
    std::shared_ptr<const LocalDNSHostSet> m_hosts;

    std::unordered_map<std::uint64_t, Connection> m_connections;
    std::uint64_t m_nextToken;
    std::optional<Clock::time_point> m_acceptPausedUntil;

    std::atomic<bool> m_stopping{false};
};

} // namespace kiv
