#include "core/routing/LocalDNSDatagramBatch.h"

#include <cerrno>
#include <optional>

#include <QByteArrayView>

#include "core/routing/LocalDNSMessage.h"

namespace kiv {

LocalDNSDatagramBatch::LocalDNSDatagramBatch()
    : m_bytes(new char[static_cast<size_t>(capacity * datagramCapacity)])
{
    static_assert(LocalDNSMessage::largestResponse <= datagramCapacity, "each answer replaces its query");
    for (int index = 0; index < capacity; ++index) {
        m_receivedBuffers[index] = {m_bytes.get() + index * datagramCapacity,
                                    static_cast<size_t>(datagramCapacity)};
        m_received[index].msg_hdr.msg_iov = &m_receivedBuffers[index];
        m_received[index].msg_hdr.msg_iovlen = 1;
        m_received[index].msg_hdr.msg_name = &m_senders[index];
    }
}

int LocalDNSDatagramBatch::receive(int socket)
{
    for (mmsghdr &message : m_received) {
        message.msg_hdr.msg_namelen = sizeof(sockaddr_in);
        message.msg_hdr.msg_flags = 0;
    }
    return ::recvmmsg(socket, m_received.data(), capacity, MSG_WAITFORONE, nullptr);
}

void LocalDNSDatagramBatch::answer(int socket, int count, const LocalDNSHostSet &hosts)
{
    unsigned replies = 0;
    for (int index = 0; index < count; ++index) {
        const mmsghdr &message = m_received[index];
        // A truncated datagram was larger than any query the server accepts.
        if ((message.msg_hdr.msg_flags & MSG_TRUNC) != 0) {
            continue;
        }
        char *bytes = m_bytes.get() + index * datagramCapacity;
        const std::optional<qsizetype> length =
            LocalDNSMessage::writeResponse(QByteArrayView(bytes, message.msg_len), hosts, bytes);
        if (!length) {
            continue;
        }
        m_replyBuffers[replies] = {bytes, static_cast<size_t>(*length)};
        msghdr &reply = m_replies[replies].msg_hdr;
        reply = msghdr{};
        reply.msg_name = &m_senders[index];
        reply.msg_namelen = message.msg_hdr.msg_namelen;
        reply.msg_iov = &m_replyBuffers[replies];
        reply.msg_iovlen = 1;
        ++replies;
    }
    send(socket, replies);
}

void LocalDNSDatagramBatch::send(int socket, unsigned count)
{
    unsigned done = 0;
    while (done < count) {
        const int sent = ::sendmmsg(socket, m_replies.data() + done, count - done, MSG_DONTWAIT);
        if (sent > 0) {
            done += static_cast<unsigned>(sent);
        } else if (sent < 0 && errno != EINTR) {
            // UDP gives no guarantee either way: a reply that cannot go out now is dropped and
            // its client asks again; the others still go.
            ++done;
        }
    }
}

} // namespace kiv
