#include "controlwire/ControlClient.h"

#include <sys/socket.h>
#include <cerrno>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include "controlwire/ControlSocket.h"
#include "runtimerules/FrontError.h"

namespace kiv::front::ControlClient {

namespace {

/// Closes the descriptor on every way out.
class SocketHolder
{
public:
    explicit SocketHolder(int descriptor)
        : m_descriptor(descriptor)
    {
    }
    ~SocketHolder()
    {
        if (m_descriptor >= 0) {
            ::close(m_descriptor);
        }
    }
    SocketHolder(const SocketHolder &) = delete;
    SocketHolder &operator=(const SocketHolder &) = delete;
    int get() const { return m_descriptor; }

private:
    int m_descriptor;
};

constexpr long exchangeTimeoutSeconds = 1800;

} // namespace

ControlResponse send(const ControlRequest &request, const std::string &root, ControlResponse::Data data)
{
    const SocketHolder socket(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (socket.get() < 0) {
        throw FrontError("Could not open KIV\u2019s command interface.");
    }
    const timeval timeout{exchangeTimeoutSeconds, 0};
    setsockopt(socket.get(), SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    setsockopt(socket.get(), SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
    const sockaddr_un address = ControlSocket::address(root + "/control.sock");
    int connected = -1;
    do {
        connected = ::connect(socket.get(), reinterpret_cast<const sockaddr *>(&address), sizeof address);
    } while (connected != 0 && errno == EINTR);
    if (connected != 0) {
        throw FrontError(appNotRunning);
    }
    // Whoever listens there hears the request: it must be our own app, not another account's.
    if (ControlSocket::peerUserId(socket.get()) != static_cast<long>(getuid())) {
        throw FrontError("The command socket is not owned by your account.");
    }
    const std::string line = request.toJson();
    if (line.size() > controlRequestLimit) {
        throw FrontError("The command is too large.");
    }
    ControlSocket::writeLine(line, socket.get());
    ControlResponse response = ControlResponse::fromJson(ControlSocket::readLine(socket.get(), controlReplyLimit), data);
    if (response.id != request.id) {
        throw FrontError(response.message.empty() ? "The app returned an invalid command response." : response.message);
    }
    return response;
}

} // namespace kiv::front::ControlClient
