// kiv-socket-launcher: starts a program with named listening sockets handed over the way
// systemd's socket activation does, for machines where systemd is not the service manager.
//
//   kiv-socket-launcher NAME=tcp|udp:ADDRESS:PORT ... -- PROGRAM [ARGUMENT ...]

#include <cstdio>
#include <cstring>
#include <exception>
#include <string>
#include <vector>

#include <sys/socket.h>
#include <unistd.h>

#include "support/LoopbackSockets.h"
#include "support/SocketHandOver.h"

namespace {

kiv::routing::test::NamedSocket bindNamed(const std::string &specification)
{
    // NAME=tcp:127.0.0.1:80
    const std::size_t equals = specification.find('=');
    const std::size_t colon = specification.find(':', equals);
    const std::size_t lastColon = specification.rfind(':');
    if (equals == std::string::npos || colon == std::string::npos || lastColon == colon) {
        throw std::invalid_argument("expected NAME=tcp|udp:ADDRESS:PORT, got " + specification);
    }
    const std::string name = specification.substr(0, equals);
    const std::string transport = specification.substr(equals + 1, colon - equals - 1);
    const std::string address = specification.substr(colon + 1, lastColon - colon - 1);
    const int port = std::stoi(specification.substr(lastColon + 1));
    if ((transport != "tcp" && transport != "udp") || port < 0 || port > 65535) {
        throw std::invalid_argument("expected NAME=tcp|udp:ADDRESS:PORT, got " + specification);
    }
    auto socket = kiv::routing::test::bindListener(transport == "tcp" ? SOCK_STREAM : SOCK_DGRAM,
                                                   static_cast<std::uint16_t>(port), address.c_str());
    // Owned by the program from now on; the descriptor must outlive this function.
    const int descriptor = ::dup(socket.get());
    return {name, descriptor};
}

} // namespace

int main(int argc, char **argv)
{
    try {
        std::vector<kiv::routing::test::NamedSocket> sockets;
        int index = 1;
        for (; index < argc && std::strcmp(argv[index], "--") != 0; ++index) {
            sockets.push_back(bindNamed(argv[index]));
        }
        if (index + 1 >= argc) {
            std::fprintf(stderr, "usage: %s NAME=tcp|udp:ADDRESS:PORT ... -- PROGRAM [ARGUMENT ...]\n",
                         argv[0]);
            return 64;
        }
        kiv::routing::test::SocketHandOver handOver(
            argv[index + 1], std::vector<std::string>(argv + index + 2, argv + argc), sockets);
        handOver.exec();
    } catch (const std::exception &failure) {
        std::fprintf(stderr, "%s\n", failure.what());
        return 1;
    }
}
