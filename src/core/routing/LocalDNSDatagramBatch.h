#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include <array>
#include <memory>

#include <QtGlobal>

namespace kiv {

class LocalDNSHostSet;

/// One reading thread's buffers for the DNS server's UDP socket: a batch of datagrams is
/// received with one system call and its answers go out with one more, each answer written over
/// its query in the buffer it arrived in. Every thread that reads the socket has a batch of its
/// own, so the buffers are never shared.
class LocalDNSDatagramBatch
{
public:
    static constexpr int capacity = 32;

    LocalDNSDatagramBatch();
    LocalDNSDatagramBatch(const LocalDNSDatagramBatch &) = delete;
    LocalDNSDatagramBatch &operator=(const LocalDNSDatagramBatch &) = delete;

    /// Waits on `socket` (a blocking one) for a datagram, then takes the datagrams already
    /// waiting behind it without waiting, up to `capacity`. Returns how many, or -1 with `errno`
    /// set. Once the socket is shut down for reading it returns at once.
    int receive(int socket);
    /// Answers the first `count` received datagrams that hold a query the server accepts; any
    /// other datagram is dropped without a reply.
    void answer(int socket, int count, const LocalDNSHostSet &hosts);

private:
    void send(int socket, unsigned count);

    static constexpr qsizetype datagramCapacity = 4097; // one byte more than the largest query
    // Left uninitialised: a page is only touched once a datagram lands on it, so a server that
    // sees few queries never pays for the whole batch.
    std::unique_ptr<char[]> m_bytes;
    std::array<mmsghdr, capacity> m_received{};
    std::array<iovec, capacity> m_receivedBuffers{};
    std::array<sockaddr_in, capacity> m_senders{};
    std::array<mmsghdr, capacity> m_replies{};
    std::array<iovec, capacity> m_replyBuffers{};
};

} // namespace kiv
