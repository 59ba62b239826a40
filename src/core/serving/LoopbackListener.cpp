#include "core/serving/LoopbackListener.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>

namespace kiv {

LoopbackListener LoopbackListener::listen(std::uint16_t port, int backlog, int socketFlags)
{
    LoopbackListener listener;
    FileDescriptor candidate(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | socketFlags, 0));
    if (!candidate.isOpen()) {
        listener.error = errno;
        return listener;
    }
    listener.socketCreated = true;
    const int reuse = 1;
    setsockopt(candidate.get(), SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof reuse);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(candidate.get(), reinterpret_cast<const sockaddr *>(&address), sizeof address) != 0 ||
        ::listen(candidate.get(), backlog) != 0) {
        listener.error = errno;
        return listener;
    }
    listener.socket = std::move(candidate);
    return listener;
}

} // namespace kiv
