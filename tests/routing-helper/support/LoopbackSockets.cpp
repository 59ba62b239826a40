#include "support/LoopbackSockets.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <stdexcept>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

namespace kiv::routing::test {

namespace {

using Clock = std::chrono::steady_clock;

sockaddr_in addressOf(const char *address, std::uint16_t port)
{
    sockaddr_in result{};
    result.sin_family = AF_INET;
    result.sin_port = htons(port);
    if (::inet_pton(AF_INET, address, &result.sin_addr) != 1) {
        throw std::invalid_argument(std::string("not an IPv4 address: ") + address);
    }
    return result;
}

[[noreturn]] void failWithErrno(const std::string &what)
{
    throw std::runtime_error(what + ": " + std::strerror(errno));
}

int millisecondsLeft(Clock::time_point deadline)
{
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return left > 0 ? static_cast<int>(left) : 0;
}

bool readableBefore(int socket, Clock::time_point deadline)
{
    pollfd entry{socket, POLLIN, 0};
    return ::poll(&entry, 1, millisecondsLeft(deadline)) == 1;
}

/// Runs in the forked child: only system calls, no allocation.
[[noreturn]] void serveEcho(int type, uid_t user, std::uint16_t port, int reportPort)
{
    if (::setresgid(user, user, user) != 0 || ::setresuid(user, user, user) != 0) {
        ::_exit(2);
    }
    const int listener = ::socket(AF_INET, type, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (listener < 0 || ::bind(listener, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0 ||
        (type == SOCK_STREAM && ::listen(listener, 16) != 0) ||
        ::getsockname(listener, reinterpret_cast<sockaddr *>(&address), &length) != 0) {
        ::_exit(3);
    }
    const std::uint16_t bound = ntohs(address.sin_port);
    if (::write(reportPort, &bound, sizeof bound) != sizeof bound) {
        ::_exit(4);
    }
    char buffer[4096];
    for (;;) {
        if (type == SOCK_DGRAM) {
            sockaddr_in sender{};
            socklen_t senderLength = sizeof sender;
            const ssize_t received = ::recvfrom(listener, buffer, sizeof buffer, 0,
                                                reinterpret_cast<sockaddr *>(&sender), &senderLength);
            if (received > 0) {
                ::sendto(listener, buffer, static_cast<size_t>(received), 0,
                         reinterpret_cast<sockaddr *>(&sender), senderLength);
            }
            continue;
        }
        const int connection = ::accept(listener, nullptr, nullptr);
        if (connection < 0) {
            continue;
        }
        ssize_t received = 0;
        while ((received = ::read(connection, buffer, sizeof buffer)) > 0) {
            ::send(connection, buffer, static_cast<size_t>(received), MSG_NOSIGNAL);
        }
        ::close(connection);
    }
}

} // namespace

Descriptor bindListener(int type, std::uint16_t port, const char *address)
{
    Descriptor socket(::socket(AF_INET, type | SOCK_CLOEXEC, 0));
    if (!socket) {
        failWithErrno("socket");
    }
    const int reuse = 1;
    ::setsockopt(socket.get(), SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof reuse);
    const sockaddr_in bound = addressOf(address, port);
    if (::bind(socket.get(), reinterpret_cast<const sockaddr *>(&bound), sizeof bound) != 0) {
        failWithErrno(std::string("bind ") + address + ":" + std::to_string(port));
    }
    if (type == SOCK_STREAM && ::listen(socket.get(), 256) != 0) {
        failWithErrno("listen");
    }
    return socket;
}

std::uint16_t localPort(int socket)
{
    sockaddr_in address{};
    socklen_t length = sizeof address;
    if (::getsockname(socket, reinterpret_cast<sockaddr *>(&address), &length) != 0) {
        failWithErrno("getsockname");
    }
    return ntohs(address.sin_port);
}

Descriptor connectTo(std::uint16_t port)
{
    Descriptor socket(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    const sockaddr_in target = addressOf("127.0.0.1", port);
    if (!socket || ::connect(socket.get(), reinterpret_cast<const sockaddr *>(&target), sizeof target) != 0) {
        failWithErrno("connect to port " + std::to_string(port));
    }
    return socket;
}

void sendAll(int socket, const std::string &bytes)
{
    std::size_t sent = 0;
    while (sent < bytes.size()) {
        const ssize_t written = ::send(socket, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (written < 0) {
            if (errno == EINTR) {
                continue;
            }
            failWithErrno("send");
        }
        sent += static_cast<std::size_t>(written);
    }
}

std::string readUntilClosed(int socket, std::chrono::milliseconds timeout)
{
    const Clock::time_point deadline = Clock::now() + timeout;
    std::string received;
    char buffer[16384];
    while (readableBefore(socket, deadline)) {
        const ssize_t count = ::recv(socket, buffer, sizeof buffer, 0);
        if (count <= 0) {
            break;
        }
        received.append(buffer, static_cast<std::size_t>(count));
    }
    return received;
}

std::string readSome(int socket, std::size_t count, std::chrono::milliseconds timeout)
{
    const Clock::time_point deadline = Clock::now() + timeout;
    std::string received;
    char buffer[16384];
    while (received.size() < count && readableBefore(socket, deadline)) {
        const ssize_t read = ::recv(socket, buffer, std::min(sizeof buffer, count - received.size()), 0);
        if (read <= 0) {
            break;
        }
        received.append(buffer, static_cast<std::size_t>(read));
    }
    return received;
}

bool closesWithin(int socket, std::chrono::milliseconds timeout)
{
    const Clock::time_point deadline = Clock::now() + timeout;
    char buffer[4096];
    while (readableBefore(socket, deadline)) {
        const ssize_t count = ::recv(socket, buffer, sizeof buffer, 0);
        if (count <= 0) {
            return true; // an orderly close or a reset
        }
    }
    return false;
}

std::optional<std::string> udpExchange(std::uint16_t port, const std::string &query,
                                       std::chrono::milliseconds timeout, const char *from)
{
    const Descriptor socket = bindListener(SOCK_DGRAM, 0, from);
    const sockaddr_in target = addressOf("127.0.0.1", port);
    if (::sendto(socket.get(), query.data(), query.size(), 0, reinterpret_cast<const sockaddr *>(&target),
                 sizeof target) != static_cast<ssize_t>(query.size())) {
        failWithErrno("sendto");
    }
    if (!readableBefore(socket.get(), Clock::now() + timeout)) {
        return std::nullopt;
    }
    std::string answer(65536, '\0');
    const ssize_t count = ::recv(socket.get(), answer.data(), answer.size(), 0);
    if (count < 0) {
        return std::nullopt;
    }
    answer.resize(static_cast<std::size_t>(count));
    return answer;
}

ForeignEchoServer::ForeignEchoServer(int type, uid_t user, std::uint16_t port)
{
    int report[2];
    if (::pipe2(report, O_CLOEXEC) != 0) {
        failWithErrno("pipe");
    }
    m_child = ::fork();
    if (m_child == 0) {
        ::close(report[0]);
        serveEcho(type, user, port, report[1]);
    }
    ::close(report[1]);
    std::uint16_t bound = 0;
    const bool reported = m_child > 0 && ::read(report[0], &bound, sizeof bound) == sizeof bound;
    ::close(report[0]);
    if (!reported) {
        throw std::runtime_error("the echo server of user " + std::to_string(user) + " did not start");
    }
    m_port = bound;
}

ForeignEchoServer::~ForeignEchoServer()
{
    if (m_child > 0) {
        ::kill(m_child, SIGKILL);
        ::waitpid(m_child, nullptr, 0);
    }
}

} // namespace kiv::routing::test
