#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "routing-helper/Descriptor.h"

namespace kiv::routing::test {

/// A TCP server on loopback that runs `handler` on its own thread for each accepted connection.
/// On destruction every connection is shut down and every thread joined.
class TcpServer
{
public:
    using Handler = std::function<void(int connection)>;
    explicit TcpServer(Handler handler, std::uint16_t port = 0, const char *address = "127.0.0.1");
    TcpServer(const TcpServer &) = delete;
    TcpServer &operator=(const TcpServer &) = delete;
    ~TcpServer();

    std::uint16_t port() const { return m_port; }
    /// Connections accepted so far.
    int accepted() const { return m_accepted.load(); }

    /// Echoes every byte until the client closes.
    static void echo(int connection);

private:
    void acceptLoop();

    Handler m_handler;
    Descriptor m_listener;
    std::uint16_t m_port = 0;
    std::atomic<bool> m_stopping = false;
    std::atomic<int> m_accepted = 0;
    std::mutex m_mutex;
    std::vector<int> m_connections;
    std::vector<std::thread> m_threads;
    std::thread m_acceptThread;
};

/// A UDP server on loopback that answers each datagram with what `answer` gives (nothing: no
/// answer), one datagram at a time.
class UdpServer
{
public:
    using Answer = std::function<std::optional<std::string>(const std::string &query)>;
    explicit UdpServer(Answer answer, std::uint16_t port = 0, const char *address = "127.0.0.1");
    UdpServer(const UdpServer &) = delete;
    UdpServer &operator=(const UdpServer &) = delete;
    ~UdpServer();

    std::uint16_t port() const { return m_port; }
    /// Datagrams received so far.
    int received() const { return m_received.load(); }

private:
    Answer m_answer;
    Descriptor m_socket;
    std::uint16_t m_port = 0;
    std::atomic<bool> m_stopping = false;
    std::atomic<int> m_received = 0;
    std::thread m_thread;
};

/// A minimal DNS server over UDP and TCP on one port that answers every A question with
/// `address`: enough for dig to show where a look-up went. It keeps the names it was asked for.
class StubDnsServer
{
public:
    StubDnsServer(std::string answerAddress, std::uint16_t port, const char *address = "127.0.0.1");

    /// The answer to a DNS query message, or nothing for a malformed one.
    static std::optional<std::string> answer(const std::string &query, const std::string &answerAddress);
    /// The names of the questions received so far, in dotted form without the final dot.
    std::vector<std::string> askedNames() const;

private:
    std::optional<std::string> answerAndNote(const std::string &query);

    std::string m_answerAddress;
    mutable std::mutex m_mutex;
    std::vector<std::string> m_askedNames;
    UdpServer m_udp;
    TcpServer m_tcp;
};

} // namespace kiv::routing::test
