#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <set>

#include <netinet/in.h>
#include <sys/types.h>

namespace kiv::routing {

/// Another local user could bind a loopback target port before KIV does and so receive the
/// traffic of ports 80, 443 and 53. Before a relay forwards anything, this check asks the kernel
/// which socket receives the traffic of a connected upstream socket and admits it only when that
/// socket belongs to the expected user. A refusal is logged once per port until the port is
/// admitted again. Safe to use from any thread.
class TargetOwnerCheck
{
public:
    explicit TargetOwnerCheck(uid_t expectedOwner);

    /// Whether `upstream`, a TCP or UDP socket connected to 127.0.0.1 at `targetPort`, reaches a
    /// socket of the expected user.
    bool admits(int upstream, std::uint16_t targetPort);

private:
    void noteVerdict(std::uint16_t targetPort, std::optional<uid_t> owner, bool admitted);

    const uid_t m_expectedOwner;
    std::mutex m_mutex;
    std::set<std::uint16_t> m_refusingPorts;
};

/// The owner of the socket that receives what the connected IPv4 socket `socket` sends, from the
/// kernel's socket tables (sock_diag); nothing when the kernel knows no such socket.
std::optional<uid_t> receivingSocketOwner(int socket);

/// The owner of the local socket that sent a datagram from `sender` to the UDP socket bound at
/// `listener` (both IPv4), from the kernel's socket tables; nothing when that socket is gone.
std::optional<uid_t> datagramSenderOwner(const sockaddr_in &listener, const sockaddr_in &sender);

} // namespace kiv::routing
