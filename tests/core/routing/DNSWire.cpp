#include "core/routing/DNSWire.h"

#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>

#include <QList>

#include <gtest/gtest.h>

#include "core/routing/LoopbackAddress.h"

namespace kiv::test {

namespace {

void appendWord(QByteArray &bytes, quint16 value)
{
    bytes.append(static_cast<char>(value >> 8));
    bytes.append(static_cast<char>(value & 0xFF));
}

quint16 wordAt(const QByteArray &bytes, qsizetype at)
{
    return static_cast<quint16>(static_cast<uchar>(bytes[at]) << 8 | static_cast<uchar>(bytes[at + 1]));
}

/// Waits until `socket` is readable or `wait` passes.
bool waitReadable(int socket, std::chrono::milliseconds wait)
{
    pollfd entry{.fd = socket, .events = POLLIN, .revents = 0};
    return ::poll(&entry, 1, static_cast<int>(wait.count())) > 0;
}

} // namespace

QByteArray encodedName(std::string_view dotted)
{
    QByteArray name;
    for (const QByteArray &label : QByteArray(dotted.data(), qsizetype(dotted.size())).split('.')) {
        if (!label.isEmpty()) {
            name.append(static_cast<char>(label.size()));
            name.append(label);
        }
    }
    name.append('\0');
    return name;
}

QByteArray optRecord(quint16 dataLength)
{
    QByteArray record(1, '\0');
    appendWord(record, 41);
    appendWord(record, 1232);           // the requester's UDP payload size
    record.append(QByteArray(4, '\0')); // extended code, version, flags
    appendWord(record, dataLength);
    record.append(QByteArray(dataLength, '\0'));
    return record;
}

QByteArray TestQuery::bytes() const
{
    QByteArray bytes;
    appendWord(bytes, id);
    bytes.append(static_cast<char>(flags));
    bytes.append('\0');
    appendWord(bytes, questions);
    appendWord(bytes, answers);
    appendWord(bytes, authorities);
    appendWord(bytes, additionals);
    bytes.append(name);
    appendWord(bytes, type);
    appendWord(bytes, klass);
    bytes.append(trailer);
    return bytes;
}

TestAnswer TestAnswer::parse(const QByteArray &bytes)
{
    if (bytes.size() < 12) {
        ADD_FAILURE() << "an answer of " << bytes.size() << " bytes has no header";
        return {};
    }
    return TestAnswer{
        .id = wordAt(bytes, 0),
        .flags = static_cast<quint8>(bytes[2]),
        .code = static_cast<quint8>(bytes[3]),
        .questions = wordAt(bytes, 4),
        .answers = wordAt(bytes, 6),
        .authorities = wordAt(bytes, 8),
        .additionals = wordAt(bytes, 10),
        .body = bytes.mid(12),
    };
}

UdpDNSClient::UdpDNSClient(quint16 port)
    : m_socket(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0))
{
    const sockaddr_in address = loopbackAddress(port);
    if (::connect(m_socket.get(), reinterpret_cast<const sockaddr *>(&address), sizeof address) != 0) {
        ADD_FAILURE() << "cannot connect a UDP socket to port " << port;
    }
}

void UdpDNSClient::send(const QByteArray &datagram) const
{
    if (::send(m_socket.get(), datagram.constData(), static_cast<size_t>(datagram.size()), 0) !=
        datagram.size()) {
        ADD_FAILURE() << "cannot send a datagram of " << datagram.size() << " bytes";
    }
}

std::optional<QByteArray> UdpDNSClient::receive(std::chrono::milliseconds wait) const
{
    if (!waitReadable(m_socket.get(), wait)) {
        return std::nullopt;
    }
    QByteArray datagram(65536, Qt::Uninitialized);
    const ssize_t count = ::recv(m_socket.get(), datagram.data(), static_cast<size_t>(datagram.size()), 0);
    if (count < 0) {
        return std::nullopt;
    }
    datagram.truncate(count);
    return datagram;
}

TcpDNSClient::TcpDNSClient(quint16 port)
    : m_socket(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0))
{
    // Each send goes out as its own segment, so split writes really arrive split.
    const int noDelay = 1;
    ::setsockopt(m_socket.get(), IPPROTO_TCP, TCP_NODELAY, &noDelay, sizeof noDelay);
    const sockaddr_in address = loopbackAddress(port);
    if (::connect(m_socket.get(), reinterpret_cast<const sockaddr *>(&address), sizeof address) != 0) {
        m_socket.reset();
    }
}

void TcpDNSClient::send(const QByteArray &bytes) const
{
    if (::send(m_socket.get(), bytes.constData(), static_cast<size_t>(bytes.size()), MSG_NOSIGNAL) !=
        bytes.size()) {
        ADD_FAILURE() << "cannot send " << bytes.size() << " bytes over TCP";
    }
}

void TcpDNSClient::finishSending() const
{
    ::shutdown(m_socket.get(), SHUT_WR);
}

TcpDNSClient::Outcome TcpDNSClient::readUntilClosed(std::chrono::milliseconds wait) const
{
    Outcome outcome;
    const auto deadline = std::chrono::steady_clock::now() + wait;
    for (;;) {
        const auto left =
            std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0 || !waitReadable(m_socket.get(), left)) {
            return outcome;
        }
        char chunk[8192];
        const ssize_t count = ::recv(m_socket.get(), chunk, sizeof chunk, 0);
        if (count <= 0) {
            outcome.closed = count == 0 || errno == ECONNRESET;
            return outcome;
        }
        outcome.received.append(chunk, count);
    }
}

QByteArray framed(const QByteArray &query)
{
    QByteArray bytes;
    appendWord(bytes, static_cast<quint16>(query.size()));
    bytes.append(query);
    return bytes;
}

} // namespace kiv::test
