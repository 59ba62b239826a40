#include "support/LoopbackServers.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "support/LoopbackSockets.h"

namespace kiv::routing::test {

namespace {

constexpr int pollMilliseconds = 50;

bool readable(int socket)
{
    pollfd entry{socket, POLLIN, 0};
    return ::poll(&entry, 1, pollMilliseconds) == 1;
}

} // namespace

TcpServer::TcpServer(Handler handler, std::uint16_t port, const char *address)
    : m_handler(std::move(handler))
    , m_listener(bindListener(SOCK_STREAM, port, address))
    , m_port(localPort(m_listener.get()))
    , m_acceptThread([this] { acceptLoop(); })
{}

TcpServer::~TcpServer()
{
    m_stopping = true;
    m_acceptThread.join();
    {
        const std::lock_guard lock(m_mutex);
        for (int connection : m_connections) {
            ::shutdown(connection, SHUT_RDWR);
        }
    }
    for (std::thread &thread : m_threads) {
        thread.join();
    }
    // Closed only now, after every handler ended, so that no descriptor is reused meanwhile.
    for (int connection : m_connections) {
        ::close(connection);
    }
}

void TcpServer::acceptLoop()
{
    while (!m_stopping) {
        if (!readable(m_listener.get())) {
            continue;
        }
        const int connection = ::accept4(m_listener.get(), nullptr, nullptr, SOCK_CLOEXEC);
        if (connection < 0) {
            continue;
        }
        ++m_accepted;
        const std::lock_guard lock(m_mutex);
        m_connections.push_back(connection);
        m_threads.emplace_back([this, connection] {
            m_handler(connection);
            ::shutdown(connection, SHUT_RDWR);
        });
    }
}

void TcpServer::echo(int connection)
{
    char buffer[16384];
    ssize_t received = 0;
    while ((received = ::recv(connection, buffer, sizeof buffer, 0)) > 0) {
        sendAll(connection, std::string(buffer, static_cast<std::size_t>(received)));
    }
}

UdpServer::UdpServer(Answer answer, std::uint16_t port, const char *address)
    : m_answer(std::move(answer))
    , m_socket(bindListener(SOCK_DGRAM, port, address))
    , m_port(localPort(m_socket.get()))
{
    m_thread = std::thread([this] {
        std::string buffer(65536, '\0');
        while (!m_stopping) {
            if (!readable(m_socket.get())) {
                continue;
            }
            sockaddr_in sender{};
            socklen_t length = sizeof sender;
            const ssize_t count = ::recvfrom(m_socket.get(), buffer.data(), buffer.size(), 0,
                                             reinterpret_cast<sockaddr *>(&sender), &length);
            if (count < 0) {
                continue;
            }
            ++m_received;
            const std::optional<std::string> reply =
                m_answer(buffer.substr(0, static_cast<std::size_t>(count)));
            if (reply) {
                ::sendto(m_socket.get(), reply->data(), reply->size(), 0,
                         reinterpret_cast<sockaddr *>(&sender), length);
            }
        }
    });
}

UdpServer::~UdpServer()
{
    m_stopping = true;
    m_thread.join();
}

StubDnsServer::StubDnsServer(std::string answerAddress, std::uint16_t port, const char *address)
    : m_answerAddress(std::move(answerAddress))
    , m_udp([this](const std::string &query) { return answerAndNote(query); }, port, address)
    , m_tcp(
          [this](int connection) {
              // DNS over TCP: each message carries a two-byte length in front.
              for (;;) {
                  const std::string length = readSome(connection, 2);
                  if (length.size() != 2) {
                      return;
                  }
                  const auto size = static_cast<std::size_t>((static_cast<unsigned char>(length[0]) << 8) |
                                                             static_cast<unsigned char>(length[1]));
                  const std::optional<std::string> reply = answerAndNote(readSome(connection, size));
                  if (!reply) {
                      return;
                  }
                  std::string framed{static_cast<char>(reply->size() >> 8),
                                     static_cast<char>(reply->size() & 0xFF)};
                  sendAll(connection, framed + *reply);
              }
          },
          port, address)
{}

std::vector<std::string> StubDnsServer::askedNames() const
{
    const std::lock_guard lock(m_mutex);
    return m_askedNames;
}

std::optional<std::string> StubDnsServer::answerAndNote(const std::string &query)
{
    std::string name;
    for (std::size_t index = 12; index < query.size() && query[index] != 0;) {
        const auto length = static_cast<unsigned char>(query[index]);
        name += (name.empty() ? "" : ".") + query.substr(index + 1, length);
        index += 1 + length;
    }
    {
        const std::lock_guard lock(m_mutex);
        m_askedNames.push_back(name);
    }
    return answer(query, m_answerAddress);
}

std::optional<std::string> StubDnsServer::answer(const std::string &query, const std::string &answerAddress)
{
    constexpr std::size_t headerSize = 12;
    if (query.size() < headerSize + 5) {
        return std::nullopt;
    }
    std::size_t end = headerSize;
    while (end < query.size() && query[end] != 0) {
        end += 1 + static_cast<unsigned char>(query[end]);
    }
    end += 1 + 4; // the root label, then type and class
    if (end > query.size()) {
        return std::nullopt;
    }
    in_addr address{};
    ::inet_pton(AF_INET, answerAddress.c_str(), &address);
    std::string reply = query.substr(0, 2);                               // the query's id
    reply += std::string("\x81\x80\x00\x01\x00\x01\x00\x00\x00\x00", 10); // answer, 1 question, 1 record
    reply += query.substr(headerSize, end - headerSize);                  // the question
    reply += std::string("\xC0\x0C\x00\x01\x00\x01\x00\x00\x00\x3C\x00\x04", 12); // A, IN, TTL 60
    reply.append(reinterpret_cast<const char *>(&address), 4);
    return reply;
}

} // namespace kiv::routing::test
