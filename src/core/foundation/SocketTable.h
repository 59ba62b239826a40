#pragma once

#include <sys/types.h>

#include <array>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace kiv {

/// The kernel's own tables of sockets (sock_diag) and the sockets open in a process (its
/// descriptors under /proc): who listens where, without parsing any tool's text.
namespace SocketTable {

/// One listening TCP socket.
struct TcpListener
{
    std::uint8_t family = 0;                ///< AF_INET or AF_INET6
    std::array<std::uint32_t, 4> address{}; ///< in inet_diag's layout (network byte order)
    std::uint16_t port = 0;                 ///< host byte order
    ino_t inode = 0;
    uid_t uid = 0; ///< the account that made the socket
    bool v6Only = false;
};

/// Every listening TCP socket of `family`; nothing when the kernel could not be asked.
std::optional<std::vector<TcpListener>> tcpListeners(std::uint8_t family);

/// The socket inodes open in process `pid`, read from `<proc>/<pid>/fd`.
std::set<ino_t> openSockets(pid_t pid, const std::string &proc = "/proc");

} // namespace SocketTable
} // namespace kiv
