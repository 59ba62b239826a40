#include "core/routing/LocalDNSServerLoop.h"

#include <pthread.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>

#include <array>
#include <cerrno>
#include <system_error>

#include <QtGlobal>

#include "core/foundation/KIVError.h"
#include "core/foundation/SystemError.h"
#include "core/routing/LocalDNSDatagramBatch.h"
#include "core/routing/LocalDNSHostSet.h"
#include "core/routing/LocalDNSMessage.h"
#include "core/routing/LocalDNSServer.h"
#include "core/routing/LoopbackAddress.h"

namespace kiv {

namespace {

constexpr std::uint64_t wakeToken = 0;
constexpr std::uint64_t listenerToken = 1;
constexpr std::uint64_t firstConnectionToken = 2;

// The two-byte length in front of the largest query a TCP client may send.
constexpr qsizetype largestStreamMessage = LocalDNSMessage::largestQuery + 2;
constexpr int datagramReceiveBuffer = 8 * 1024 * 1024;
constexpr auto acceptPause = std::chrono::milliseconds(100);

FileDescriptor eventQueue()
{
    FileDescriptor epoll(::epoll_create1(EPOLL_CLOEXEC));
    if (!epoll.isOpen()) {
        throwSystemError(errno, QStringLiteral("The KIV DNS event queue"));
    }
    return epoll;
}

[[noreturn]] void throwStartFailure(int error)
{
    throw KIVError(QStringLiteral("Could not start KIV DNS: ") +
                   QString::fromStdString(std::generic_category().message(error)));
}

/// The UDP socket blocks (its readers wait in their receive call); the listener does not.
FileDescriptor boundSocket(int type, quint16 port)
{
    FileDescriptor socket(
        ::socket(AF_INET, type | (type == SOCK_STREAM ? SOCK_NONBLOCK : 0) | SOCK_CLOEXEC, 0));
    if (!socket.isOpen()) {
        throwSystemError(errno, QStringLiteral("The KIV DNS socket"));
    }
    if (type == SOCK_STREAM) {
        // Every answered TCP connection is closed here first and leaves a TIME_WAIT entry, which
        // would keep the port from a restart for a minute. Linux still refuses the port while
        // another socket listens on it; UDP gets no such option, so it never shares its port.
        const int reuse = 1;
        ::setsockopt(socket.get(), SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof reuse);
    }
    if (type == SOCK_DGRAM) {
        // A resolver's burst must wait in the socket, not overflow it: the default buffer holds
        // only some hundreds of queries. A privileged process may pass the system's ceiling;
        // anyone else gets as much of the ceiling as the system allows.
        const int bytes = datagramReceiveBuffer;
        if (::setsockopt(socket.get(), SOL_SOCKET, SO_RCVBUFFORCE, &bytes, sizeof bytes) != 0) {
            ::setsockopt(socket.get(), SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes);
        }
    }
    const sockaddr_in address = loopbackAddress(port);
    if (::bind(socket.get(), reinterpret_cast<const sockaddr *>(&address), sizeof address) != 0) {
        throwStartFailure(errno);
    }
    if (type == SOCK_STREAM && ::listen(socket.get(), 128) != 0) {
        throwStartFailure(errno);
    }
    return socket;
}

} // namespace

LocalDNSServerLoop::LocalDNSServerLoop(quint16 port, std::shared_ptr<const LocalDNSHostSet> hosts)
    : m_hosts(std::move(hosts))
    , m_nextToken(firstConnectionToken)
{
    m_epoll = eventQueue();
    m_wake = FileDescriptor(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
    if (!m_wake.isOpen()) {
        throwSystemError(errno, QStringLiteral("The KIV DNS wake-up event"));
    }
    m_datagrams = boundSocket(SOCK_DGRAM, port);
    m_listener = boundSocket(SOCK_STREAM, port);
    watch(m_wake.get(), EPOLLIN, wakeToken);
    watch(m_listener.get(), EPOLLIN, listenerToken);
}

LocalDNSServerLoop::~LocalDNSServerLoop() = default;

void LocalDNSServerLoop::requestStop()
{
    m_stopping.store(true, std::memory_order_release);
    const std::uint64_t one = 1;
    while (::write(m_wake.get(), &one, sizeof one) < 0 && errno == EINTR) {
    }
    // Wakes every reader waiting in its receive call, and makes every later one return at once.
    // Linux does this for an unconnected UDP socket too, though it reports ENOTCONN.
    ::shutdown(m_datagrams.get(), SHUT_RD);
}

void LocalDNSServerLoop::setHosts(std::shared_ptr<const LocalDNSHostSet> hosts)
{
    const std::lock_guard lock(m_hostsLock);
    m_hosts = std::move(hosts);
}

std::shared_ptr<const LocalDNSHostSet> LocalDNSServerLoop::currentHosts() const
{
    const std::lock_guard lock(m_hostsLock);
    return m_hosts;
}

void LocalDNSServerLoop::watch(int socket, std::uint32_t events, std::uint64_t token, int operation)
{
    epoll_event event{};
    event.events = events;
    event.data.u64 = token;
    ::epoll_ctl(m_epoll.get(), operation, socket, &event);
}

void LocalDNSServerLoop::run()
{
    ::pthread_setname_np(::pthread_self(), "kiv-local-dns");
    std::array<epoll_event, 64> events{};
    try {
        for (;;) {
            const int count = ::epoll_wait(m_epoll.get(), events.data(), static_cast<int>(events.size()),
                                           waitMilliseconds(Clock::now()));
            if (count < 0 && errno != EINTR) {
                qWarning("KIV DNS stopped serving: %s", std::generic_category().message(errno).c_str());
                return;
            }
            for (int index = 0; index < count; ++index) {
                const std::uint64_t token = events[index].data.u64;
                if (token == wakeToken) {
                    return;
                }
                if (token == listenerToken) {
                    acceptConnections();
                } else {
                    serveConnection(token);
                }
            }
            handleDeadlines(Clock::now());
        }
    } catch (const std::exception &error) {
        // Nothing here throws short of running out of memory; a dead DNS thread must not take
        // the app down with it.
        qWarning("KIV DNS stopped serving: %s", error.what());
    }
}

void LocalDNSServerLoop::runDatagrams()
{
    ::pthread_setname_np(::pthread_self(), "kiv-local-dns-u");
    try {
        LocalDNSDatagramBatch batch;
        for (;;) {
            const int count = batch.receive(m_datagrams.get());
            if (m_stopping.load(std::memory_order_acquire)) {
                return;
            }
            if (count > 0) {
                batch.answer(m_datagrams.get(), count, *currentHosts());
            } else if (count < 0 && errno != EINTR && errno != ENOMEM && errno != ENOBUFS) {
                qWarning("KIV DNS stopped reading datagrams: %s",
                         std::generic_category().message(errno).c_str());
                return;
            }
        }
    } catch (const std::exception &error) {
        qWarning("KIV DNS stopped reading datagrams: %s", error.what());
    }
}

void LocalDNSServerLoop::acceptConnections()
{
    for (;;) {
        FileDescriptor socket(::accept4(m_listener.get(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC));
        if (!socket.isOpen()) {
            if (errno == EINTR || errno == ECONNABORTED) {
                continue;
            }
            if (errno != EAGAIN && errno != EWOULDBLOCK) {
                // Out of descriptors or memory: the waiting connection stays queued and would wake
                // this loop again at once, so look again a little later instead.
                watch(m_listener.get(), 0, listenerToken, EPOLL_CTL_MOD);
                m_acceptPausedUntil = Clock::now() + acceptPause;
            }
            return;
        }
        if (m_connections.size() >= static_cast<size_t>(LocalDNSServer::largestConnectionCount)) {
            continue; // closed at once as `socket` goes out of scope
        }
        const std::uint64_t token = m_nextToken++;
        watch(socket.get(), EPOLLIN, token);
        m_connections.emplace(token, Connection{
                                         .socket = std::move(socket),
                                         .deadline = Clock::now() + LocalDNSServer::connectionLifetime,
                                     });
    }
}

void LocalDNSServerLoop::serveConnection(std::uint64_t token)
{
    const auto found = m_connections.find(token);
    if (found == m_connections.end()) {
        return; // closed earlier in the same wake-up
    }
    Connection &connection = found->second;
    const bool keep = connection.answer.isEmpty() ? readQuery(connection, token) : sendAnswer(connection);
    if (!keep) {
        m_connections.erase(found);
    }
}

bool LocalDNSServerLoop::readQuery(Connection &connection, std::uint64_t token)
{
    char chunk[largestStreamMessage + 1];
    for (;;) {
        // Never more than one byte past the largest message: enough to see an oversized or a
        // second message behind the first, never more memory than that.
        const qsizetype room = largestStreamMessage + 1 - connection.received.size();
        const ssize_t count = ::recv(connection.socket.get(), chunk, static_cast<size_t>(room), 0);
        if (count < 0) {
            if (errno == EINTR) {
                continue;
            }
            return errno == EAGAIN || errno == EWOULDBLOCK;
        }
        if (count == 0) {
            // The peer sends nothing more: its incomplete query stays unanswered and the deadline
            // closes the connection. Unwatched, the end of its stream cannot wake the loop again.
            watch(connection.socket.get(), 0, token, EPOLL_CTL_DEL);
            return true;
        }
        connection.received.append(chunk, count);
        switch (frame(connection.received)) {
        case Framing::Incomplete:
            break;
        case Framing::Drop:
            return false;
        case Framing::Complete:
            return answerQuery(connection, token);
        }
    }
}

LocalDNSServerLoop::Framing LocalDNSServerLoop::frame(const QByteArray &received)
{
    if (received.size() < 2) {
        return Framing::Incomplete;
    }
    const qsizetype length = static_cast<uchar>(received[0]) << 8 | static_cast<uchar>(received[1]);
    if (length < LocalDNSMessage::smallestQuery || length > LocalDNSMessage::largestQuery) {
        return Framing::Drop;
    }
    if (received.size() < length + 2) {
        return Framing::Incomplete;
    }
    // More than one message: a connection carries exactly one query.
    return received.size() == length + 2 ? Framing::Complete : Framing::Drop;
}

bool LocalDNSServerLoop::answerQuery(Connection &connection, std::uint64_t token)
{
    const std::optional<QByteArray> answer =
        LocalDNSMessage::response(QByteArrayView(connection.received).sliced(2), *currentHosts());
    if (!answer) {
        return false;
    }
    connection.answer.reserve(answer->size() + 2);
    connection.answer.append(static_cast<char>(answer->size() >> 8));
    connection.answer.append(static_cast<char>(answer->size() & 0xFF));
    connection.answer.append(*answer);
    connection.received = QByteArray();
    if (!sendAnswer(connection)) {
        return false;
    }
    watch(connection.socket.get(), EPOLLOUT, token, EPOLL_CTL_MOD);
    return true;
}

bool LocalDNSServerLoop::sendAnswer(Connection &connection)
{
    while (connection.sent < connection.answer.size()) {
        const ssize_t count =
            ::send(connection.socket.get(), connection.answer.constData() + connection.sent,
                   static_cast<size_t>(connection.answer.size() - connection.sent), MSG_NOSIGNAL);
        if (count < 0) {
            if (errno == EINTR) {
                continue;
            }
            return errno == EAGAIN || errno == EWOULDBLOCK;
        }
        connection.sent += count;
    }
    return false; // all sent: the connection is done
}

void LocalDNSServerLoop::handleDeadlines(Clock::time_point now)
{
    std::erase_if(m_connections, [now](const auto &entry) { return entry.second.deadline <= now; });
    if (m_acceptPausedUntil && *m_acceptPausedUntil <= now) {
        m_acceptPausedUntil.reset();
        watch(m_listener.get(), EPOLLIN, listenerToken, EPOLL_CTL_MOD);
    }
}

int LocalDNSServerLoop::waitMilliseconds(Clock::time_point now) const
{
    std::optional<Clock::time_point> next = m_acceptPausedUntil;
    for (const auto &[token, connection] : m_connections) {
        if (!next || connection.deadline < *next) {
            next = connection.deadline;
        }
    }
    if (!next) {
        return -1;
    }
    if (*next <= now) {
        return 0;
    }
    return static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(*next - now).count());
}

} // namespace kiv
