#include "routing-helper/RouteLink.h"

#include <cerrno>
#include <cstring>
#include <string_view>
#include <vector>

#include <arpa/inet.h>
#include <linux/if_link.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <linux/veth.h>
#include <net/if.h>
#include <sys/socket.h>
#include <unistd.h>

#include "routing-helper/Descriptor.h"
#include "routing-helper/HelperError.h"

namespace kiv::routing {

namespace {

// A link-local address: it never names a host on a network, and as a /32 it brings no route.
constexpr const char *linkAddress = "169.254.53.53";

/// One rtnetlink request: a header, the fixed part, then attributes (nested ones included).
class Request
{
public:
    Request(std::uint16_t type, std::uint16_t flags)
    {
        append(nlmsghdr{.nlmsg_len = 0,
                        .nlmsg_type = type,
                        .nlmsg_flags = static_cast<std::uint16_t>(flags | NLM_F_REQUEST | NLM_F_ACK),
                        .nlmsg_seq = 1,
                        .nlmsg_pid = 0});
    }

    template <typename Fixed> void append(const Fixed &fixed) { appendBytes(&fixed, sizeof fixed); }

    void attribute(std::uint16_t type, const void *data, std::size_t size)
    {
        const rtattr header{.rta_len = static_cast<unsigned short>(RTA_LENGTH(size)), .rta_type = type};
        appendBytes(&header, sizeof header);
        appendBytes(data, size);
    }
    void attribute(std::uint16_t type, std::string_view text)
    {
        const std::string terminated(text);
        attribute(type, terminated.c_str(), terminated.size() + 1);
    }

    /// Starts a nested attribute; `close` with the returned offset ends it.
    std::size_t open(std::uint16_t type)
    {
        const std::size_t offset = m_bytes.size();
        attribute(type, nullptr, 0);
        return offset;
    }
    void close(std::size_t offset)
    {
        const auto length = static_cast<unsigned short>(m_bytes.size() - offset);
        std::memcpy(m_bytes.data() + offset + offsetof(rtattr, rta_len), &length, sizeof length);
    }

    /// Sends the request and waits for the kernel's acknowledgement; the error number, 0 on success.
    int send(int socket)
    {
        const auto length = static_cast<std::uint32_t>(m_bytes.size());
        std::memcpy(m_bytes.data() + offsetof(nlmsghdr, nlmsg_len), &length, sizeof length);
        sockaddr_nl kernel{};
        kernel.nl_family = AF_NETLINK;
        if (::sendto(socket, m_bytes.data(), m_bytes.size(), 0, reinterpret_cast<sockaddr *>(&kernel),
                     sizeof kernel) != static_cast<ssize_t>(m_bytes.size())) {
            return errno;
        }
        alignas(nlmsghdr) char answer[8192];
        for (;;) {
            const ssize_t received = ::recv(socket, answer, sizeof answer, 0);
            if (received < 0) {
                if (errno == EINTR) {
                    continue;
                }
                return errno;
            }
            auto remaining = static_cast<int>(received);
            for (auto *message = reinterpret_cast<nlmsghdr *>(answer); NLMSG_OK(message, remaining);
                 message = NLMSG_NEXT(message, remaining)) {
                if (message->nlmsg_type == NLMSG_ERROR) {
                    const auto *error = static_cast<const nlmsgerr *>(NLMSG_DATA(message));
                    return -error->error;
                }
            }
        }
    }

private:
    void appendBytes(const void *data, std::size_t size)
    {
        const auto *bytes = static_cast<const char *>(data);
        m_bytes.insert(m_bytes.end(), bytes, bytes + size);
        m_bytes.resize(NLMSG_ALIGN(m_bytes.size()), '\0');
    }

    std::vector<char> m_bytes;
};

ifinfomsg linkMessage(int index = 0, unsigned flags = 0)
{
    ifinfomsg message{};
    message.ifi_family = AF_UNSPEC;
    message.ifi_index = index;
    message.ifi_flags = flags;
    message.ifi_change = flags;
    return message;
}

Descriptor routeSocket()
{
    Descriptor socket(::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE));
    if (!socket) {
        throw HelperError("Could not reach the kernel's network configuration.", errno);
    }
    return socket;
}

int createPair(int socket)
{
    Request request(RTM_NEWLINK, NLM_F_CREATE | NLM_F_EXCL);
    request.append(linkMessage());
    request.attribute(IFLA_IFNAME, RouteLink::name);
    const std::size_t linkInfo = request.open(IFLA_LINKINFO);
    request.attribute(IFLA_INFO_KIND, "veth");
    const std::size_t data = request.open(IFLA_INFO_DATA);
    const std::size_t peer = request.open(VETH_INFO_PEER);
    request.append(linkMessage());
    request.attribute(IFLA_IFNAME, RouteLink::peerName);
    request.close(peer);
    request.close(data);
    request.close(linkInfo);
    return request.send(socket);
}

int deleteNamed(int socket, const char *name)
{
    Request request(RTM_DELLINK, 0);
    request.append(linkMessage());
    request.attribute(IFLA_IFNAME, name);
    return request.send(socket);
}

int deleteIndexed(int socket, int index)
{
    Request request(RTM_DELLINK, 0);
    request.append(linkMessage(index));
    return request.send(socket);
}

int bringUp(int socket, int index)
{
    Request request(RTM_NEWLINK, 0);
    request.append(linkMessage(index, IFF_UP));
    return request.send(socket);
}

int addAddress(int socket, int index)
{
    in_addr address{};
    ::inet_pton(AF_INET, linkAddress, &address);
    Request request(RTM_NEWADDR, NLM_F_CREATE | NLM_F_REPLACE);
    request.append(ifaddrmsg{.ifa_family = AF_INET,
                             .ifa_prefixlen = 32,
                             .ifa_flags = 0,
                             .ifa_scope = RT_SCOPE_UNIVERSE,
                             .ifa_index = static_cast<std::uint32_t>(index)});
    request.attribute(IFA_LOCAL, &address, sizeof address);
    request.attribute(IFA_ADDRESS, &address, sizeof address);
    return request.send(socket);
}

void check(int error)
{
    if (error != 0) {
        throw HelperError("Could not create KIV’s network link for .test names.", error);
    }
}

} // namespace

RouteLink RouteLink::create()
{
    const Descriptor socket = routeSocket();
    int created = createPair(socket.get());
    if (created == EEXIST) {
        // The names are the helper's own: a pair that is still there was left by a helper that
        // did not end cleanly, and resolved may still hold its settings.
        deleteNamed(socket.get(), name);
        deleteNamed(socket.get(), peerName);
        created = createPair(socket.get());
    }
    check(created);
    RouteLink link(static_cast<int>(::if_nametoindex(name)));
    const auto peer = static_cast<int>(::if_nametoindex(peerName));
    if (link.m_index == 0 || peer == 0) {
        check(ENODEV);
    }
    check(bringUp(socket.get(), peer));
    check(bringUp(socket.get(), link.m_index));
    check(addAddress(socket.get(), link.m_index));
    return link;
}

RouteLink::RouteLink(int index)
    : m_index(index)
{}

RouteLink::RouteLink(RouteLink &&other) noexcept
    : m_index(other.m_index)
{
    other.m_index = 0;
}

RouteLink::~RouteLink()
{
    if (m_index == 0) {
        return;
    }
    try {
        const Descriptor socket = routeSocket();
        deleteIndexed(socket.get(), m_index);
    } catch (const HelperError &) {
        // Nothing more can be done on the way out; the next start deletes the pair first.
    }
}

} // namespace kiv::routing
