#pragma once

#include <sys/epoll.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>

#include <QByteArray>

#include "core/foundation/FileDescriptor.h"
#include "core/routing/LocalDNSDatagramBatch.h"

namespace kiv {

class LocalDNSHostSet;

/// The sockets of a running LocalDNSServer and the loops that serve them. Construction binds
/// both sockets (so a taken port fails there, on the caller's thread); `run` then serves them on
/// one thread until `requestStop`, and `runDatagrams` reads the UDP socket beside it on a second
/// thread: one thread spends most of its time in the kernel sending answers, so a burst of
/// queries is read by two. Only `setHosts` and `requestStop` may be called while they run.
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
    static void watch(int epoll, int socket, std::uint32_t events, std::uint64_t token, int operation);

    void serveDatagrams(LocalDNSDatagramBatch &batch);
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
    FileDescriptor m_datagramEpoll; // the second thread's: the UDP socket and the wake-up only
    FileDescriptor m_wake;
    FileDescriptor m_datagrams;
    FileDescriptor m_listener;

    mutable std::mutex m_hostsLock;
    std::shared_ptr<const LocalDNSHostSet> m_hosts;

    std::unordered_map<std::uint64_t, Connection> m_connections;
    std::uint64_t m_nextToken;
    std::optional<Clock::time_point> m_acceptPausedUntil;

    LocalDNSDatagramBatch m_batch; // the first thread's; the second has its own
};

} // namespace kiv
