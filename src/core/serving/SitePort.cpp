#include "core/serving/SitePort.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>

#include "core/foundation/FileDescriptor.h"

namespace kiv::SitePort {

namespace {

sockaddr_in loopbackAddress(std::int64_t port)
{
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return address;
}

} // namespace

bool isAvailable(std::int64_t port)
{
    if (port < 1024 || port > 65'535) {
        return false;
    }
    // Bound, never made to listen: a listening probe would take the port, for a moment, from a
    // server starting on it, and a child another thread forks meanwhile would keep that listener
    // until it runs its program. Bound with address reuse, as every server of ours binds, the
    // probe is refused where such a server would be: on a port something listens on, or that an
    // ordinary connection holds. The socket closes as it goes out of scope: nothing is reserved.
    const FileDescriptor probe(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!probe.isOpen()) {
        return false;
    }
    const int reuse = 1;
    ::setsockopt(probe.get(), SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof reuse);
    const sockaddr_in address = loopbackAddress(port);
    return ::bind(probe.get(), reinterpret_cast<const sockaddr *>(&address), sizeof address) == 0;
}

bool acceptsConnections(std::int64_t port)
{
    if (port < 1 || port > 65'535) {
        return false;
    }
    const FileDescriptor client(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (!client.isOpen()) {
        return false;
    }
    const sockaddr_in address = loopbackAddress(port);
    if (::connect(client.get(), reinterpret_cast<const sockaddr *>(&address), sizeof address) == 0) {
        return true;
    }
    if (errno != EINPROGRESS) {
        return false; // refused: nothing listens yet
    }
    // On loopback the handshake completes at once; the short wait only covers a full backlog.
    pollfd ready{.fd = client.get(), .events = POLLOUT, .revents = 0};
    constexpr int handshakeMilliseconds = 20;
    if (::poll(&ready, 1, handshakeMilliseconds) != 1) {
        return false;
    }
    int error = 0;
    socklen_t length = sizeof error;
    return ::getsockopt(client.get(), SOL_SOCKET, SO_ERROR, &error, &length) == 0 && error == 0;
}

} // namespace kiv::SitePort
