#include "core/serving/SitePort.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "core/foundation/FileDescriptor.h"

namespace kiv::SitePort {

bool isAvailable(std::int64_t port)
{
    if (port < 1024 || port > 65'535) {
        return false;
    }
    const FileDescriptor probe(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!probe.isOpen()) {
        return false;
    }
    const int reuse = 1;
    setsockopt(probe.get(), SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof reuse);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return bind(probe.get(), reinterpret_cast<const sockaddr *>(&address), sizeof address) == 0 &&
           listen(probe.get(), 1) == 0;
}

} // namespace kiv::SitePort
