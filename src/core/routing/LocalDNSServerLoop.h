#pragma once

#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/socket.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <vector>

#include <QByteArray>

#include "core/foundation/FileDescriptor.h"

namespace kiv {

class LocalDNSHostSet;

/// The sockets of a running LocalDNSServer and the loop that serves them. Construction binds
/// both sockets (so a taken port fails there, on the caller's thread); `run` then serves them on
/// one thread until `requestStop`. Only `setHosts` and `requestStop` may be called while `run`
/// runs on another thread.
class LocalDNSServerLoop
{
public:
    /// Throws KIVError "Could not start KIV DNS: ..." when a socket cannot take the port.
    LocalDNSServerLoop(quint16 port, std::shared_ptr<const LocalDNSHostSet> hosts);
    ~LocalDNSServerLoop();
    LocalDNSServerLoop(const LocalDNSServerLoop &) = delete;
    LocalDNSServerLoop &operator=(const LocalDNSServerLoop &) = delete;

    void run();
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

    void serveDatagrams();
    void sendReplies(unsigned count);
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

    // One batch of datagrams is received and answered with one system call each way.
    static constexpr int datagramBatch = 32;
    static constexpr qsizetype datagramCapacity = 4097; // one byte more than the largest query
    std::vector<char> m_datagramBytes;
    std::array<mmsghdr, datagramBatch> m_received{};
    std::array<iovec, datagramBatch> m_receivedBuffers{};
    std::array<sockaddr_in, datagramBatch> m_senders{};
    std::array<mmsghdr, datagramBatch> m_replies{};
    std::array<iovec, datagramBatch> m_replyBuffers{};
    std::array<QByteArray, datagramBatch> m_answers;
};

} // namespace kiv
