#include "controlwire/ControlClient.h"

#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <thread>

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
    {}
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

/// Connects, waiting a bounded time for a turn: an app that is busy, or between two accepts of a
/// flood, refuses for a moment; only a socket that is not there fails at once.
bool connectWaitingForTurn(int descriptor, const sockaddr_un &address)
{
    using Clock = std::chrono::steady_clock;
    const Clock::time_point deadline = Clock::now() + std::chrono::seconds(3);
    auto pause = std::chrono::milliseconds(5);
    for (;;) {
        if (::connect(descriptor, reinterpret_cast<const sockaddr *>(&address), sizeof address) == 0) {
            return true;
        }
        if (errno == EINTR) {
            continue;
        }
        if ((errno != ECONNREFUSED && errno != EAGAIN) || Clock::now() + pause > deadline) {
            return false;
        }
        std::this_thread::sleep_for(pause);
        pause = std::min(pause * 2, std::chrono::milliseconds(200));
    }
}

} // namespace

ControlResponse send(const ControlRequest &request, const std::string &root, ControlResponse::Data data,
                     const std::function<void(const std::string &)> &notes)
{
    const SocketHolder socket(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (socket.get() < 0) {
        throw FrontError("Could not open KIV\u2019s command interface.");
    }
    const timeval timeout{exchangeTimeoutSeconds, 0};
    setsockopt(socket.get(), SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    setsockopt(socket.get(), SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
    const sockaddr_un address = ControlSocket::address(root + "/control.sock");
    if (!connectWaitingForTurn(socket.get(), address)) {
        throw FrontError(appNotRunning);
    }
    // Whoever listens there hears the request: it must be our own app, not another account's.
    if (ControlSocket::peerUserId(socket.get()) != static_cast<long>(getuid())) {
        throw FrontError("The command socket is not owned by your account.");
    }
    ControlRequest sent = request;
    sent.wantsNotes = static_cast<bool>(notes);
    const std::string line = sent.toJson();
    if (line.size() > controlRequestLimit) {
        throw FrontError("The command is too large.");
    }
    ControlSocket::writeLine(line, socket.get());
    std::string rest;
    std::string reply = ControlSocket::readLine(socket.get(), controlReplyLimit, rest);
    while (notes && ControlNote::isNote(reply)) {
        const ControlNote note = ControlNote::fromJson(reply);
        if (note.id == request.id) {
            notes(note.message);
        }
        reply = ControlSocket::readLine(socket.get(), controlReplyLimit, rest);
    }
    ControlResponse response = ControlResponse::fromJson(reply, data);
    if (response.id != request.id) {
        throw FrontError(response.message.empty() ? "The app returned an invalid command response."
                                                  : response.message);
    }
    return response;
}

} // namespace kiv::front::ControlClient
