// The floor under KIV's DNS server for bench/local-dns.sh: a UDP server on 127.0.0.1 that reads
// its socket the way the server does (two threads each waiting in recvmmsg for a batch of up to
// 32 datagrams, the same receive buffer, every answer sent back in one sendmmsg from the buffer
// its query arrived in) and does no work of its own. Each query comes back as the answer KIV
// gives a known name, of the same size: the header turned into a response with one answer and the
// one address record appended, so dnsperf counts it like any other. It reads no question and
// looks up nothing, so what it costs is the system calls' and the kernel's per datagram alone.
//   kiv-bench-dns-echo <port>
// Runs until SIGTERM or SIGINT.

#include <netinet/in.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <thread>

namespace {

constexpr int batchCapacity = 32;
constexpr std::size_t datagramCapacity = 4097;
constexpr int receiveBuffer = 8 * 1024 * 1024;
constexpr std::size_t headerSize = 12;
// The answer's record: a pointer to the question's name, A, IN, a TTL of one second, 127.0.0.1.
constexpr unsigned char addressRecord[] = {0xC0, 0x0C, 0x00, 0x01, 0x00, 0x01, 0x00, 0x00,
                                           0x00, 0x01, 0x00, 0x04, 0x7F, 0x00, 0x00, 0x01};

std::atomic<bool> stopping{false};

class Batch
{
public:
    Batch()
        : m_bytes(new char[batchCapacity * datagramCapacity])
    {
        for (int index = 0; index < batchCapacity; ++index) {
            m_receivedBuffers[index] = {m_bytes.get() + index * datagramCapacity, datagramCapacity};
            m_received[index].msg_hdr.msg_iov = &m_receivedBuffers[index];
            m_received[index].msg_hdr.msg_iovlen = 1;
            m_received[index].msg_hdr.msg_name = &m_senders[index];
        }
    }

    int receive(int socket)
    {
        for (mmsghdr &message : m_received) {
            message.msg_hdr.msg_namelen = sizeof(sockaddr_in);
            message.msg_hdr.msg_flags = 0;
        }
        return ::recvmmsg(socket, m_received.data(), batchCapacity, MSG_WAITFORONE, nullptr);
    }

    void echo(int socket, int count)
    {
        unsigned replies = 0;
        for (int index = 0; index < count; ++index) {
            const mmsghdr &message = m_received[index];
            std::size_t length = message.msg_len;
            // Only what any server must refuse unread: a datagram too short for a header, or one
            // whose answer would not fit.
            if ((message.msg_hdr.msg_flags & MSG_TRUNC) != 0 || length < headerSize ||
                length + sizeof addressRecord > datagramCapacity) {
                continue;
            }
            auto *bytes = reinterpret_cast<unsigned char *>(m_bytes.get() + index * datagramCapacity);
            bytes[2] = static_cast<unsigned char>(0x84 | (bytes[2] & 0x01)); // QR, AA and the query's RD
            bytes[3] = 0;
            // dnsperf's queries carry no additional record, so the question ends the datagram.
            if (bytes[10] == 0 && bytes[11] == 0) {
                bytes[6] = 0;
                bytes[7] = 1; // one answer
                std::memcpy(bytes + length, addressRecord, sizeof addressRecord);
                length += sizeof addressRecord;
            }
            m_replyBuffers[replies] = {bytes, length};
            msghdr &reply = m_replies[replies].msg_hdr;
            reply = msghdr{};
            reply.msg_name = &m_senders[index];
            reply.msg_namelen = message.msg_hdr.msg_namelen;
            reply.msg_iov = &m_replyBuffers[replies];
            reply.msg_iovlen = 1;
            ++replies;
        }
        unsigned done = 0;
        while (done < replies) {
            const int sent = ::sendmmsg(socket, m_replies.data() + done, replies - done, MSG_DONTWAIT);
            if (sent > 0) {
                done += static_cast<unsigned>(sent);
            } else if (sent < 0 && errno != EINTR) {
                ++done; // dropped, as the server drops an answer that cannot go out now
            }
        }
    }

private:
    std::unique_ptr<char[]> m_bytes;
    std::array<mmsghdr, batchCapacity> m_received{};
    std::array<iovec, batchCapacity> m_receivedBuffers{};
    std::array<sockaddr_in, batchCapacity> m_senders{};
    std::array<mmsghdr, batchCapacity> m_replies{};
    std::array<iovec, batchCapacity> m_replyBuffers{};
};

void readDatagrams(int socket)
{
    Batch batch;
    for (;;) {
        const int count = batch.receive(socket);
        if (stopping.load(std::memory_order_acquire)) {
            return;
        }
        if (count > 0) {
            batch.echo(socket, count);
        } else if (count < 0 && errno != EINTR && errno != ENOMEM && errno != ENOBUFS) {
            std::perror("recvmmsg");
            return;
        }
    }
}

} // namespace

int main(int argc, char **argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s <port>\n", argv[0]);
        return 64;
    }
    const int socket = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (socket < 0) {
        std::perror("socket");
        return 1;
    }
    const int bytes = receiveBuffer;
    if (::setsockopt(socket, SOL_SOCKET, SO_RCVBUFFORCE, &bytes, sizeof bytes) != 0) {
        ::setsockopt(socket, SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes);
    }
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(std::atoi(argv[1])));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(socket, reinterpret_cast<const sockaddr *>(&address), sizeof address) != 0) {
        std::perror("bind");
        return 1;
    }

    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGTERM);
    sigaddset(&stopSignals, SIGINT);
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr); // before the readers inherit the mask

    std::thread first(readDatagrams, socket);
    std::thread second(readDatagrams, socket);
    std::printf("echoing on port %s\n", argv[1]);
    std::fflush(stdout);
    int received = 0;
    sigwait(&stopSignals, &received);
    stopping.store(true, std::memory_order_release);
    ::shutdown(socket, SHUT_RD); // wakes both readers, as the server's stop does
    first.join();
    second.join();
    ::close(socket);
    return 0;
}
