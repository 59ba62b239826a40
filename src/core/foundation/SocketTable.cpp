#include "core/foundation/SocketTable.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "core/foundation/FileDescriptor.h"

namespace kiv::SocketTable {

namespace {

constexpr int replyTimeoutMilliseconds = 1'000;
constexpr std::size_t replyBufferSize = 32'768;
/// The kernel's number of the TCP state "listening".
constexpr unsigned listeningState = 10;

bool isV6Only(const nlmsghdr *header, const inet_diag_msg *message)
{
    int remaining = static_cast<int>(header->nlmsg_len) - static_cast<int>(NLMSG_LENGTH(sizeof *message));
    const auto *attribute = reinterpret_cast<const rtattr *>(message + 1);
    for (; RTA_OK(attribute, remaining); attribute = RTA_NEXT(attribute, remaining)) {
        if (attribute->rta_type == INET_DIAG_SKV6ONLY && RTA_PAYLOAD(attribute) >= 1) {
            return *static_cast<const std::uint8_t *>(RTA_DATA(attribute)) != 0;
        }
    }
    return false;
}

} // namespace

std::optional<std::vector<TcpListener>> tcpListeners(std::uint8_t family)
{
    const FileDescriptor kernel(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
    if (!kernel.isOpen()) {
        return std::nullopt;
    }
    struct
    {
        nlmsghdr header;
        inet_diag_req_v2 request;
    } query{};
    query.header.nlmsg_len = sizeof query;
    query.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    query.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
    query.request.sdiag_family = family;
    query.request.sdiag_protocol = IPPROTO_TCP;
    query.request.idiag_states = 1U << listeningState;
    sockaddr_nl address{};
    address.nl_family = AF_NETLINK;
    if (::sendto(kernel.get(), &query, sizeof query, 0, reinterpret_cast<sockaddr *>(&address),
                 sizeof address) != static_cast<ssize_t>(sizeof query)) {
        return std::nullopt;
    }
    std::vector<TcpListener> found;
    alignas(nlmsghdr) char reply[replyBufferSize];
    for (;;) {
        pollfd ready{kernel.get(), POLLIN, 0};
        if (::poll(&ready, 1, replyTimeoutMilliseconds) != 1) {
            return std::nullopt;
        }
        ssize_t length = ::recv(kernel.get(), reply, sizeof reply, 0);
        if (length <= 0) {
            return std::nullopt;
        }
        for (auto *header = reinterpret_cast<nlmsghdr *>(reply); NLMSG_OK(header, length);
             header = NLMSG_NEXT(header, length)) {
            if (header->nlmsg_type == NLMSG_DONE) {
                return found;
            }
            if (header->nlmsg_type == NLMSG_ERROR ||
                header->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) {
                return std::nullopt;
            }
            const auto *message = static_cast<const inet_diag_msg *>(NLMSG_DATA(header));
            TcpListener listener;
            listener.family = message->idiag_family;
            std::memcpy(listener.address.data(), message->id.idiag_src, sizeof message->id.idiag_src);
            listener.port = ntohs(message->id.idiag_sport);
            listener.inode = static_cast<ino_t>(message->idiag_inode);
            listener.uid = static_cast<uid_t>(message->idiag_uid);
            listener.v6Only = family == AF_INET6 && isV6Only(header, message);
            found.push_back(listener);
        }
    }
}

std::set<ino_t> openSockets(pid_t pid, const std::string &proc)
{
    std::set<ino_t> sockets;
    const std::string folder = proc + "/" + std::to_string(pid) + "/fd";
    DIR *entries = ::opendir(folder.c_str());
    if (entries == nullptr) {
        return sockets;
    }
    while (const dirent *entry = ::readdir(entries)) {
        char target[64];
        const std::string link = folder + '/' + entry->d_name;
        const ssize_t length = ::readlink(link.c_str(), target, sizeof target - 1);
        if (length <= 0) {
            continue;
        }
        target[length] = '\0';
        unsigned long long inode = 0;
        // The link of a socket reads "socket:[inode]".
        if (std::sscanf(target, "socket:[%llu]", &inode) == 1) {
            sockets.insert(static_cast<ino_t>(inode));
        }
    }
    ::closedir(entries);
    return sockets;
}

} // namespace kiv::SocketTable
