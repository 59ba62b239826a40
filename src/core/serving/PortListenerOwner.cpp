#include "core/serving/PortListenerOwner.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <set>

#include "core/foundation/SocketTable.h"

namespace kiv::PortListenerOwner {

namespace {

/// Whether a listener bound to `address` (in the family's layout of inet_diag) receives
/// connections to 127.0.0.1.
bool receivesLoopback(std::uint8_t family, const std::uint32_t address[4], bool v6Only)
{
    const std::uint32_t loopback = htonl(INADDR_LOOPBACK);
    if (family == AF_INET) {
        return address[0] == loopback || address[0] == htonl(INADDR_ANY);
    }
    const bool unspecified = address[0] == 0 && address[1] == 0 && address[2] == 0 && address[3] == 0;
    const bool mapped = address[0] == 0 && address[1] == 0 && address[2] == htonl(0xffff);
    return (unspecified && !v6Only) || (mapped && (address[3] == loopback || address[3] == 0));
}

/// The inodes of the listening TCP sockets of `family` that receive 127.0.0.1:`port`; nothing
/// when the kernel could not be asked.
std::optional<std::set<ino_t>> listeners(std::uint8_t family, std::uint16_t port)
{
    const std::optional<std::vector<SocketTable::TcpListener>> all = SocketTable::tcpListeners(family);
    if (!all) {
        return std::nullopt;
    }
    std::set<ino_t> found;
    for (const SocketTable::TcpListener &listener : *all) {
        if (listener.port == port &&
            receivesLoopback(listener.family, listener.address.data(), listener.v6Only)) {
            found.insert(listener.inode);
        }
    }
    return found;
}

} // namespace

std::optional<bool> isHeldBy(std::uint16_t port, const std::vector<pid_t> &processes)
{
    std::set<ino_t> receiving;
    for (const std::uint8_t family : {std::uint8_t{AF_INET}, std::uint8_t{AF_INET6}}) {
        const std::optional<std::set<ino_t>> found = listeners(family, port);
        if (!found) {
            return std::nullopt;
        }
        receiving.insert(found->begin(), found->end());
    }
    if (receiving.empty()) {
        return std::nullopt;
    }
    std::set<ino_t> held;
    for (const pid_t pid : processes) {
        const std::set<ino_t> sockets = SocketTable::openSockets(pid);
        held.insert(sockets.begin(), sockets.end());
    }
    for (const ino_t inode : receiving) {
        if (!held.contains(inode)) {
            return false;
        }
    }
    return true;
}

} // namespace kiv::PortListenerOwner
