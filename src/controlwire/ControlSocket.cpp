#include "controlwire/ControlSocket.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include "runtimerules/FrontError.h"

namespace kiv::front::ControlSocket {

namespace {

constexpr std::size_t longestPath = 103;
constexpr std::size_t chunkSize = 65536;

} // namespace

sockaddr_un address(const std::string &path)
{
    if (path.size() > longestPath) {
        throw FrontError("KIV\u2019s control socket path is too long. Choose a shorter KIV_HOME path.");
    }
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path.data(), path.size());
    return address;
}

std::string readLine(int descriptor, std::size_t limit)
{
    std::string rest;
    return readLine(descriptor, limit, rest);
}

std::string readLine(int descriptor, std::size_t limit, std::string &rest)
{
    std::string line = std::move(rest);
    rest.clear();
    const auto finish = [&](std::size_t lineFeed, std::size_t end) {
        rest.assign(line, lineFeed + 1, end - lineFeed - 1);
        line.resize(lineFeed);
        if (line.size() > limit) {
            throw FrontError("The command exceeded KIV\u2019s message size limit.");
        }
        return std::move(line);
    };
    if (const std::size_t lineFeed = line.find('\n'); lineFeed != std::string::npos) {
        return finish(lineFeed, line.size());
    }
    // Room for the longest line up front: memory not written to costs nothing, and the line is
    // never copied to grow.
    line.reserve(limit + chunkSize);
    std::size_t filled = line.size();
    for (;;) {
        if (filled > limit) {
            throw FrontError("The command exceeded KIV\u2019s message size limit.");
        }
        // Straight into the line and a large chunk at a time: a listing of a thousand sites takes
        // a few reads, not fifty, and no second copy.
        line.resize(filled + chunkSize);
        const ssize_t count = ::read(descriptor, line.data() + filled, chunkSize);
        if (count < 0 && errno == EINTR) {
            continue;
        }
        if (count <= 0) {
            throw FrontError("KIV\u2019s command connection closed or timed out.");
        }
        const char *arrived = line.data() + filled;
        const char *lineFeed =
            static_cast<const char *>(std::memchr(arrived, '\n', static_cast<std::size_t>(count)));
        filled += static_cast<std::size_t>(count);
        if (lineFeed != nullptr) {
            return finish(static_cast<std::size_t>(lineFeed - line.data()), filled);
        }
    }
}

void writeLine(const std::string &data, int descriptor)
{
    std::string line = data;
    line += '\n';
    std::size_t sent = 0;
    while (sent < line.size()) {
        const ssize_t count = ::send(descriptor, line.data() + sent, line.size() - sent, MSG_NOSIGNAL);
        if (count < 0 && errno == EINTR) {
            continue;
        }
        if (count <= 0) {
            throw FrontError("Could not send a command to KIV.");
        }
        sent += static_cast<std::size_t>(count);
    }
}

std::optional<Peer> peer(int descriptor)
{
    ucred credentials{};
    socklen_t length = sizeof credentials;
    if (getsockopt(descriptor, SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0 ||
        length != sizeof credentials) {
        return std::nullopt;
    }
    return Peer{.userId = static_cast<long>(credentials.uid),
                .processId = static_cast<long>(credentials.pid)};
}

long peerUserId(int descriptor)
{
    const std::optional<Peer> found = peer(descriptor);
    return found ? found->userId : -1;
}

} // namespace kiv::front::ControlSocket
