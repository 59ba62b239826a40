#pragma once

#include <chrono>
#include <optional>
#include <string_view>

#include <QByteArray>

#include "core/foundation/FileDescriptor.h"

namespace kiv::test {

/// The name in wire form: each dot-separated piece behind its length byte, then the root.
QByteArray encodedName(std::string_view dotted);

/// An EDNS OPT record with `dataLength` zero bytes of options.
QByteArray optRecord(quint16 dataLength = 0);

/// A query whose every field a test may bend, so malformed ones differ from a good one in one place.
struct TestQuery
{
    quint16 id = 0x4B49;
    quint8 flags = 0x01; // byte 2: recursion desired
    quint16 questions = 1;
    quint16 answers = 0;
    quint16 authorities = 0;
    quint16 additionals = 0;
    QByteArray name = encodedName("blog.test");
    quint16 type = 1;
    quint16 klass = 1;
    QByteArray trailer; // whatever follows the question

    QByteArray bytes() const;
};

/// The header fields of an answer and the bytes behind the header.
struct TestAnswer
{
    quint16 id = 0;
    quint8 flags = 0; // byte 2
    quint8 code = 0;  // byte 3
    quint16 questions = 0;
    quint16 answers = 0;
    quint16 authorities = 0;
    quint16 additionals = 0;
    QByteArray body;

    static TestAnswer parse(const QByteArray &bytes);
};

/// A UDP socket connected to the server on 127.0.0.1 at `port`.
class UdpDNSClient
{
public:
    explicit UdpDNSClient(quint16 port);
    void send(const QByteArray &datagram) const;
    /// The next datagram, or nothing when none arrives within `wait`.
    std::optional<QByteArray> receive(std::chrono::milliseconds wait = std::chrono::seconds(5)) const;

private:
    FileDescriptor m_socket;
};

/// A TCP connection to the server on 127.0.0.1 at `port`, written to piece by piece.
class TcpDNSClient
{
public:
    explicit TcpDNSClient(quint16 port);
    bool isConnected() const { return m_socket.isOpen(); }
    void send(const QByteArray &bytes) const;
    void finishSending() const;
    struct Outcome
    {
        QByteArray received;
        bool closed = false; // the server closed (or reset) the connection
    };
    /// Reads until the server closes the connection or `wait` passes.
    Outcome readUntilClosed(std::chrono::milliseconds wait = std::chrono::seconds(5)) const;

private:
    FileDescriptor m_socket;
};

/// A query framed for TCP: its length as two big-endian bytes, then the query.
QByteArray framed(const QByteArray &query);

} // namespace kiv::test
