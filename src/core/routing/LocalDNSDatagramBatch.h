#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include <array>
#include <vector>

#include <QByteArray>

namespace kiv {

class LocalDNSHostSet;

/// One reading thread's buffers for the DNS server's UDP socket: a batch of datagrams is
/// received with one system call and its answers go out with one more. Every thread that reads
/// the socket has a batch of its own, so the buffers are never shared.
class LocalDNSDatagramBatch
{
public:
    static constexpr int capacity = 32;

    LocalDNSDatagramBatch();
    LocalDNSDatagramBatch(const LocalDNSDatagramBatch &) = delete;
    LocalDNSDatagramBatch &operator=(const LocalDNSDatagramBatch &) = delete;

    /// Takes the datagrams waiting on `socket`, up to `capacity`, without waiting; returns how
    /// many (0 when none waited or the socket failed).
    int receive(int socket);
    /// Answers the first `count` received datagrams that hold a query the server accepts; any
    /// other datagram is dropped without a reply.
    void answer(int socket, int count, const LocalDNSHostSet &hosts);

private:
    void send(int socket, unsigned count);

    static constexpr qsizetype datagramCapacity = 4097; // one byte more than the largest query
    std::vector<char> m_bytes;
    std::array<mmsghdr, capacity> m_received{};
    std::array<iovec, capacity> m_receivedBuffers{};
    std::array<sockaddr_in, capacity> m_senders{};
    std::array<mmsghdr, capacity> m_replies{};
    std::array<iovec, capacity> m_replyBuffers{};
    std::array<QByteArray, capacity> m_answers;
};

} // namespace kiv
