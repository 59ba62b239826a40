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

/// The listening TCP sockets of both families that receive 127.0.0.1:`port`; nothing when the
/// kernel could not be asked.
std::optional<std::vector<SocketTable::TcpListener>> listeners(std::uint16_t port)
{
    std::vector<SocketTable::TcpListener> found;
    for (const std::uint8_t family : {std::uint8_t{AF_INET}, std::uint8_t{AF_INET6}}) {
        const std::optional<std::vector<SocketTable::TcpListener>> all = SocketTable::tcpListeners(family);
        if (!all) {
            return std::nullopt;
        }
        for (const SocketTable::TcpListener &listener : *all) {
            if (listener.port == port &&
                receivesLoopback(listener.family, listener.address.data(), listener.v6Only)) {
                found.push_back(listener);
            }
        }
    }
    return found;
}

} // namespace

std::optional<bool> isHeldBy(std::uint16_t port, const std::vector<pid_t> &processes)
{
    const std::optional<std::vector<SocketTable::TcpListener>> found = listeners(port);
    if (!found || found->empty()) {
        return std::nullopt;
    }
    std::set<ino_t> held;
    for (const pid_t pid : processes) {
        const std::set<ino_t> sockets = SocketTable::openSockets(pid);
        held.insert(sockets.begin(), sockets.end());
    }
    for (const SocketTable::TcpListener &listener : *found) {
        if (!held.contains(listener.inode)) {
            return false;
        }
    }
    return true;
}

std::optional<std::set<uid_t>> listeningAccounts(std::uint16_t port)
{
    const std::optional<std::vector<SocketTable::TcpListener>> found = listeners(port);
    if (!found) {
        return std::nullopt;
    }
    std::set<uid_t> accounts;
    for (const SocketTable::TcpListener &listener : *found) {
        accounts.insert(listener.uid);
    }
    return accounts;
}

} // namespace kiv::PortListenerOwner
