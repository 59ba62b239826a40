#include "core/serving/LoopbackHead.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>

#include <QSocketNotifier>

#include "core/foundation/FileDescriptor.h"
#include "core/foundation/NextSignal.h"

namespace kiv::LoopbackHead {

namespace {

/// Far more than any status line with the headers a server sends before it.
constexpr qsizetype largestAnswer = 16 * 1024;

using Clock = std::chrono::steady_clock;

std::chrono::milliseconds leftUntil(Clock::time_point deadline)
{
    return std::max(std::chrono::milliseconds(0),
                    std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()));
}

/// Until the socket is ready for `type`, or the deadline; false at the deadline.
QCoro::Task<bool> ready(int socket, QSocketNotifier::Type type, Clock::time_point deadline)
{
    QSocketNotifier notifier(socket, type);
    const bool signalled = co_await NextSignal(&notifier, &QSocketNotifier::activated, leftUntil(deadline));
    co_return signalled;
}

} // namespace

std::optional<int> statusOf(const QByteArray &answer)
{
    const qsizetype end = answer.indexOf("\r\n");
    if (end < 0 || !answer.startsWith("HTTP/")) {
        return std::nullopt;
    }
    const QList<QByteArray> parts = answer.left(end).split(' ');
    bool valid = false;
    const int code = parts.size() >= 2 && parts[1].size() == 3 ? parts[1].toInt(&valid) : 0;
    if (!valid || code < 100) {
        return std::nullopt;
    }
    return code;
}

QCoro::Task<std::optional<int>> status(std::uint16_t port, QByteArray path, std::chrono::milliseconds limit)
{
    const Clock::time_point deadline = Clock::now() + limit;
    const FileDescriptor socket(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (!socket.isOpen()) {
        co_return std::nullopt;
    }
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(socket.get(), reinterpret_cast<const sockaddr *>(&address), sizeof address) != 0) {
        if (errno != EINPROGRESS) {
            co_return std::nullopt; // refused: nothing listens yet
        }
        const bool connected = co_await ready(socket.get(), QSocketNotifier::Write, deadline);
        int error = 0;
        socklen_t length = sizeof error;
        if (!connected || ::getsockopt(socket.get(), SOL_SOCKET, SO_ERROR, &error, &length) != 0 ||
            error != 0) {
            co_return std::nullopt;
        }
    }
    const QByteArray request = "HEAD " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + QByteArray::number(port) +
                               "\r\nAccept: */*\r\nConnection: close\r\n\r\n";
    // A request this short goes into a fresh socket's buffer whole.
    if (::send(socket.get(), request.constData(), size_t(request.size()), MSG_NOSIGNAL) != request.size()) {
        co_return std::nullopt;
    }
    QByteArray answer;
    for (;;) {
        char buffer[2048];
        const ssize_t got = ::recv(socket.get(), buffer, sizeof buffer, 0);
        if (got > 0) {
            answer.append(buffer, got);
            if (answer.contains("\r\n") || answer.size() > largestAnswer) {
                co_return statusOf(answer);
            }
            continue;
        }
        if (got == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
            co_return std::nullopt; // closed without an answer
        }
        if (errno == EINTR) {
            continue;
        }
        const bool readable = co_await ready(socket.get(), QSocketNotifier::Read, deadline);
        if (!readable) {
            co_return std::nullopt;
        }
    }
}

} // namespace kiv::LoopbackHead
