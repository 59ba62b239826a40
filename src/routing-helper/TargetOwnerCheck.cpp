#include "routing-helper/TargetOwnerCheck.h"

#include <cerrno>
#include <string>

#include <arpa/inet.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include "routing-helper/Descriptor.h"
#include "routing-helper/HelperLog.h"

namespace kiv::routing {

namespace {

constexpr int replyTimeoutMilliseconds = 1000;

struct Endpoints
{
    sockaddr_in local{};
    sockaddr_in remote{};
    int protocol = 0;
};

std::optional<Endpoints> endpointsOf(int socket)
{
    Endpoints endpoints;
    socklen_t length = sizeof endpoints.local;
    if (::getsockname(socket, reinterpret_cast<sockaddr *>(&endpoints.local), &length) != 0 ||
        length != sizeof endpoints.local || endpoints.local.sin_family != AF_INET) {
        return std::nullopt;
    }
    length = sizeof endpoints.remote;
    if (::getpeername(socket, reinterpret_cast<sockaddr *>(&endpoints.remote), &length) != 0 ||
        length != sizeof endpoints.remote || endpoints.remote.sin_family != AF_INET) {
        return std::nullopt;
    }
    length = sizeof endpoints.protocol;
    if (::getsockopt(socket, SOL_SOCKET, SO_PROTOCOL, &endpoints.protocol, &length) != 0 ||
        (endpoints.protocol != IPPROTO_TCP && endpoints.protocol != IPPROTO_UDP)) {
        return std::nullopt;
    }
    return endpoints;
}

inet_diag_req_v2 exactLookup(const Endpoints &endpoints)
{
    inet_diag_req_v2 request{};
    request.sdiag_family = AF_INET;
    request.sdiag_protocol = static_cast<std::uint8_t>(endpoints.protocol);
    request.idiag_states = ~0U;
    request.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
    request.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
    // TCP looks a socket up by its own address as source; UDP's lookup has source and
    // destination the other way round (it asks who receives a datagram from source).
    const bool receiverIsSource = endpoints.protocol == IPPROTO_TCP;
    const sockaddr_in &source = receiverIsSource ? endpoints.remote : endpoints.local;
    const sockaddr_in &destination = receiverIsSource ? endpoints.local : endpoints.remote;
    request.id.idiag_sport = source.sin_port;
    request.id.idiag_src[0] = source.sin_addr.s_addr;
    request.id.idiag_dport = destination.sin_port;
    request.id.idiag_dst[0] = destination.sin_addr.s_addr;
    return request;
}

/// The owner of the socket the kernel finds for `endpoints` (see `exactLookup`), when that
/// socket is bound to `expectedPort`.
std::optional<uid_t> lookedUpOwner(const Endpoints &endpoints, std::uint16_t expectedPort)
{
    const Descriptor kernel(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
    if (!kernel) {
        return std::nullopt;
    }
    struct
    {
        nlmsghdr header;
        inet_diag_req_v2 lookup;
    } request{};
    request.header.nlmsg_len = sizeof request;
    request.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    request.header.nlmsg_flags = NLM_F_REQUEST;
    request.lookup = exactLookup(endpoints);
    sockaddr_nl kernelAddress{};
    kernelAddress.nl_family = AF_NETLINK;
    if (::sendto(kernel.get(), &request, sizeof request, 0, reinterpret_cast<sockaddr *>(&kernelAddress),
                 sizeof kernelAddress) != static_cast<ssize_t>(sizeof request)) {
        return std::nullopt;
    }
    pollfd ready{kernel.get(), POLLIN, 0};
    if (::poll(&ready, 1, replyTimeoutMilliseconds) != 1) {
        return std::nullopt;
    }
    alignas(nlmsghdr) char reply[1024];
    const ssize_t length = ::recv(kernel.get(), reply, sizeof reply, MSG_DONTWAIT);
    const auto *header = reinterpret_cast<const nlmsghdr *>(reply);
    if (length < static_cast<ssize_t>(NLMSG_LENGTH(sizeof(inet_diag_msg))) || !NLMSG_OK(header, length) ||
        header->nlmsg_type != SOCK_DIAG_BY_FAMILY ||
        header->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) {
        return std::nullopt; // an error reply: no socket receives this traffic
    }
    const auto *found = static_cast<const inet_diag_msg *>(NLMSG_DATA(header));
    // The answer names the socket found by its own address: it must be the one asked about.
    if (found->id.idiag_sport != expectedPort) {
        return std::nullopt;
    }
    return static_cast<uid_t>(found->idiag_uid);
}

} // namespace

std::optional<uid_t> receivingSocketOwner(int socket)
{
    const std::optional<Endpoints> endpoints = endpointsOf(socket);
    if (!endpoints) {
        return std::nullopt;
    }
    return lookedUpOwner(*endpoints, endpoints->remote.sin_port);
}

std::optional<uid_t> datagramSenderOwner(const sockaddr_in &listener, const sockaddr_in &sender)
{
    // The socket that would receive a datagram from the listener back to the sender is the
    // sender's own.
    return lookedUpOwner(Endpoints{listener, sender, IPPROTO_UDP}, sender.sin_port);
}

TargetOwnerCheck::TargetOwnerCheck(uid_t expectedOwner)
    : m_expectedOwner(expectedOwner)
{}

bool TargetOwnerCheck::admits(int upstream, std::uint16_t targetPort)
{
    const std::optional<uid_t> owner = receivingSocketOwner(upstream);
    const bool admitted = owner == m_expectedOwner;
    noteVerdict(targetPort, owner, admitted);
    return admitted;
}

void TargetOwnerCheck::noteVerdict(std::uint16_t targetPort, std::optional<uid_t> owner, bool admitted)
{
    const std::lock_guard lock(m_mutex);
    if (admitted) {
        m_refusingPorts.erase(targetPort);
        return;
    }
    if (!m_refusingPorts.insert(targetPort).second) {
        return; // already reported; a refusal per connection would flood the journal
    }
    const std::string target = "127.0.0.1:" + std::to_string(targetPort);
    if (owner) {
        logLine("Refusing to relay to " + target + ": the socket there belongs to user " +
                std::to_string(*owner) + ", not to user " + std::to_string(m_expectedOwner) + ".");
    } else {
        logLine("Refusing to relay to " + target +
                ": the owner of the socket there could not be determined.");
    }
}

} // namespace kiv::routing
