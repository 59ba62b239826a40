#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include <sys/types.h>

#include "routing-helper/Descriptor.h"

namespace kiv::routing::test {

using namespace std::chrono_literals;

/// A listening TCP socket (`type` SOCK_STREAM) or bound UDP socket (SOCK_DGRAM) on `address`;
/// port 0 lets the kernel choose.
Descriptor bindListener(int type, std::uint16_t port = 0, const char *address = "127.0.0.1");
std::uint16_t localPort(int socket);

/// A TCP connection to 127.0.0.1 at `port` (blocking).
Descriptor connectTo(std::uint16_t port);
void sendAll(int socket, const std::string &bytes);
/// Everything the peer sends until it closes, or what arrived before `timeout`.
std::string readUntilClosed(int socket, std::chrono::milliseconds timeout = 5s);
/// Up to `count` bytes, waiting at most `timeout`.
std::string readSome(int socket, std::size_t count, std::chrono::milliseconds timeout = 5s);
/// Whether the peer closed the connection within `timeout` (reading and dropping any bytes).
bool closesWithin(int socket, std::chrono::milliseconds timeout);

/// Sends `query` from a UDP socket bound to `from` to 127.0.0.1 at `port`; gives the first
/// answer, or nothing after `timeout`.
std::optional<std::string> udpExchange(std::uint16_t port, const std::string &query,
                                       std::chrono::milliseconds timeout = 3s,
                                       const char *from = "127.0.0.1");

/// A listener of another user: a child process that drops to `user` before it binds, then echoes
/// whatever a TCP connection or UDP datagram brings. Killed when destroyed.
class ForeignEchoServer
{
public:
    ForeignEchoServer(int type, uid_t user, std::uint16_t port = 0);
    ForeignEchoServer(const ForeignEchoServer &) = delete;
    ForeignEchoServer &operator=(const ForeignEchoServer &) = delete;
    ~ForeignEchoServer();
    std::uint16_t port() const { return m_port; }

private:
    pid_t m_child = -1;
    std::uint16_t m_port = 0;
};

} // namespace kiv::routing::test
