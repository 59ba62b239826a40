#include "core/serving/SiteStaticServer.h"

#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <map>
#include <mutex>
#include <vector>

#include <QFile>
#include <QFileInfo>
#include <QScopeGuard>
#include <QThreadPool>

#include "core/foundation/SystemError.h"
#include "core/serving/LoopbackListener.h"
#include "core/serving/SiteAcceptedHosts.h"
#include "core/serving/SiteStaticResponder.h"

namespace kiv {

namespace {

using Clock = std::chrono::steady_clock;

/// The whole exchange, reading the request and sending the answer, ends within this time: a
/// client that reads a byte now and then cannot keep its place for ever.
constexpr auto exchangeDeadline = std::chrono::seconds(10);
constexpr qsizetype largestRequestHead = 32'768;
constexpr std::size_t receiveSize = 4'096;
/// Bodies up to this size go out with the head in one call; larger ones are sent from the file.
constexpr std::size_t bufferedBodySize = 65'536;
constexpr int acceptBackOffMilliseconds = 100;
/// The most one sendfile call moves.
constexpr std::int64_t sendfileStep = 65'536;

/// One accepted socket. The lock orders the worker's close against the shutdown of `stop`, so
/// a number is never shut down after it was closed and given to something else.
struct Connection
{
    std::mutex lock;
    int descriptor = -1;
    /// Set once the whole request head has arrived: from then on the client is being answered.
    std::atomic<bool> answering = false;

    /// Ends the connection from another thread: the worker's next receive or send fails.
    void cut()
    {
        const std::lock_guard guard(lock);
        if (descriptor >= 0) {
            shutdown(descriptor, SHUT_RDWR);
        }
    }

    void close()
    {
        const std::lock_guard guard(lock);
        if (descriptor >= 0) {
            ::close(descriptor);
            descriptor = -1;
        }
    }
};

} // namespace

/// The open connections of one server, shared by its accept loop, its workers and `stop`.
struct SiteStaticConnections
{
    std::mutex lock;
    std::map<quint64, std::shared_ptr<Connection>> open;
    quint64 nextKey = 1;
    bool stopped = false;

    /// Registers a socket; when every place is taken, the oldest connection still sending its
    /// request gives up its place. Nothing when the server is stopped, or full of connections
    /// being answered.
    std::pair<quint64, std::shared_ptr<Connection>> add(int descriptor)
    {
        const std::lock_guard guard(lock);
        if (stopped) {
            return {0, nullptr};
        }
        if (open.size() >= SiteStaticServer::largestConnectionCount) {
            // Keys grow with each accept, so the map's order is the age order.
            const auto oldest = std::find_if(open.begin(), open.end(),
                                             [](const auto &entry) { return !entry.second->answering; });
            if (oldest == open.end()) {
                return {0, nullptr};
            }
            oldest->second->cut();
            open.erase(oldest);
        }
        auto connection = std::make_shared<Connection>();
        connection->descriptor = descriptor;
        const quint64 key = nextKey++;
        open.emplace(key, connection);
        return {key, connection};
    }

    void remove(quint64 key)
    {
        const std::lock_guard guard(lock);
        open.erase(key);
    }

    /// Ends every open connection: its worker's next receive or send fails and it closes.
    void shutDownAll()
    {
        const std::lock_guard guard(lock);
        stopped = true;
        for (const auto &[key, connection] : open) {
            const std::lock_guard connectionGuard(connection->lock);
            if (connection->descriptor >= 0) {
                shutdown(connection->descriptor, SHUT_RDWR);
            }
        }
        open.clear();
    }
};

namespace {

/// Limits the next blocking receive or send on `socket` to the time left until `deadline`;
/// false when none is left.
bool limitToDeadline(int socket, int option, Clock::time_point deadline)
{
    const std::int64_t left =
        std::chrono::duration_cast<std::chrono::microseconds>(deadline - Clock::now()).count();
    if (left <= 0) {
        return false;
    }
    // Never zero, which would mean no limit at all.
    const timeval timeout{static_cast<time_t>(left / 1'000'000), static_cast<suseconds_t>(left % 1'000'000)};
    return setsockopt(socket, SOL_SOCKET, option, &timeout, sizeof timeout) == 0;
}

/// Sends all `parts` in as few calls as the socket takes; false when the peer is gone or the
/// deadline passed first.
bool sendParts(int descriptor, std::vector<iovec> parts, Clock::time_point deadline, int flags = 0)
{
    std::size_t first = 0;
    while (first < parts.size()) {
        if (!limitToDeadline(descriptor, SO_SNDTIMEO, deadline)) {
            return false;
        }
        msghdr message{};
        message.msg_iov = parts.data() + first;
        message.msg_iovlen = parts.size() - first;
        const ssize_t sent = sendmsg(descriptor, &message, MSG_NOSIGNAL | flags);
        if (sent < 0 && errno == EINTR) {
            continue;
        }
        if (sent < 1) {
            return false;
        }
        auto remaining = static_cast<std::size_t>(sent);
        while (first < parts.size() && remaining >= parts[first].iov_len) {
            remaining -= parts[first].iov_len;
            ++first;
        }
        if (first < parts.size()) {
            parts[first].iov_base = static_cast<char *>(parts[first].iov_base) + remaining;
            parts[first].iov_len -= remaining;
        }
    }
    return true;
}

iovec part(const char *data, std::size_t size)
{
    return iovec{const_cast<char *>(data), size};
}

/// Reads up to `size` bytes from `offset`; fewer only at the end of a file that shrank meanwhile.
std::size_t readAt(int file, char *buffer, std::size_t size, off_t offset)
{
    std::size_t done = 0;
    while (done < size) {
        const ssize_t count = pread(file, buffer + done, size - done, offset + static_cast<off_t>(done));
        if (count < 0 && errno == EINTR) {
            continue;
        }
        if (count < 1) {
            break;
        }
        done += static_cast<std::size_t>(count);
    }
    return done;
}

/// Streams `length` bytes of the file through one reused buffer, for files sendfile cannot take.
bool copyThroughBuffer(int socket, int file, off_t offset, std::int64_t length, char *buffer,
                       std::size_t size, Clock::time_point deadline)
{
    while (length > 0) {
        const std::size_t count = readAt(file, buffer, std::min<std::int64_t>(length, size), offset);
        if (count == 0 || !sendParts(socket, {part(buffer, count)}, deadline)) {
            return false;
        }
        offset += static_cast<off_t>(count);
        length -= static_cast<std::int64_t>(count);
    }
    return true;
}

/// Sends the whole answer before `deadline`; false when it was cut short.
bool sendResponse(int socket, const SiteStaticResponse &response, char *buffer, std::size_t size,
                  Clock::time_point deadline)
{
    const iovec head = part(response.head.constData(), static_cast<std::size_t>(response.head.size()));
    if (!response.file.isOpen()) {
        return sendParts(
            socket, {head, part(response.body.constData(), static_cast<std::size_t>(response.body.size()))},
            deadline);
    }
    if (static_cast<std::size_t>(response.length) <= size) {
        const std::size_t count =
            readAt(response.file.get(), buffer, static_cast<std::size_t>(response.length), response.offset);
        return sendParts(socket, {head, part(buffer, count)}, deadline);
    }
    if (!sendParts(socket, {head}, deadline, MSG_MORE)) {
        return false;
    }
    // The kernel moves the file to the socket: no copy of it passes through this process.
    off_t offset = response.offset;
    std::int64_t remaining = response.length;
    while (remaining > 0) {
        if (!limitToDeadline(socket, SO_SNDTIMEO, deadline)) {
            return false;
        }
        // In small steps: one call keeps going for as long as the client takes a little now and
        // then, so only between calls can the deadline end the answer.
        const ssize_t sent = sendfile(socket, response.file.get(), &offset,
                                      static_cast<std::size_t>(std::min<std::int64_t>(remaining, sendfileStep)));
        if (sent < 0 && errno == EINTR) {
            continue;
        }
        if (sent < 0 && (errno == EINVAL || errno == ENOSYS)) {
            return copyThroughBuffer(socket, response.file.get(), offset, remaining, buffer, size, deadline);
        }
        if (sent < 1) {
            return false;
        }
        remaining -= sent;
    }
    return true;
}

/// Drops what is still queued for the client and resets the connection at its close, so an
/// answer cut off at the deadline is not trickled out after it.
void discardUnsent(int socket)
{
    const linger reset{1, 0};
    setsockopt(socket, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
}

/// Reads one request head within the limits and answers it, all within 10 seconds. A head that
/// is incomplete after 32 KB or 10 seconds, is not UTF-8, or whose peer closes early gets no
/// answer at all; an answer the client has not taken by then is cut off.
void serve(const SiteStaticResponder &responder, Connection &connection)
{
    // sendfile takes no MSG_NOSIGNAL: a client that leaves mid-file raises SIGPIPE in this
    // thread, which must not end the app. Held back here and discarded below.
    sigset_t pipeSignal;
    sigemptyset(&pipeSignal);
    sigaddset(&pipeSignal, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipeSignal, nullptr);
    const auto discardPipeSignal = qScopeGuard([&pipeSignal] {
        const timespec noWait{};
        while (sigtimedwait(&pipeSignal, nullptr, &noWait) > 0) {
        }
    });
    const int socket = connection.descriptor; // only this worker changes it
    const auto deadline = Clock::now() + exchangeDeadline;
    char buffer[bufferedBodySize];
    QByteArray request;
    while (request.size() <= largestRequestHead && limitToDeadline(socket, SO_RCVTIMEO, deadline)) {
        const ssize_t count = recv(socket, buffer, receiveSize, 0);
        if (count < 0 && errno == EINTR) {
            continue;
        }
        if (count < 1) {
            return;
        }
        const qsizetype searchFrom = std::max<qsizetype>(0, request.size() - 3);
        request.append(buffer, count);
        if (request.indexOf("\r\n\r\n", searchFrom) >= 0 && QByteArrayView(request).isValidUtf8()) {
            connection.answering = true;
            const SiteStaticResponse response = responder.respond(request);
            if (!sendResponse(socket, response, buffer, sizeof buffer, deadline)) {
                discardUnsent(socket);
            }
            return;
        }
    }
}

} // namespace

SiteStaticServer::SiteStaticServer(const QString &directory, int port, bool spaFallback,
                                   ResponseHeaders responseHeaders, bool directoryListing,
                                   std::shared_ptr<const SiteAcceptedHosts> hosts, QObject *parent)
    : QObject(parent)
    , m_directory(QFileInfo(directory).canonicalFilePath().isEmpty()
                      ? directory
                      : QFileInfo(directory).canonicalFilePath())
    , m_port(port)
    , m_spaFallback(spaFallback)
    , m_directoryListing(directoryListing)
    , m_responseHeaders(std::move(responseHeaders))
    , m_hosts(std::move(hosts))
{
    Q_ASSERT(m_hosts && "a static server answers only the names it is given");
}

SiteStaticServer::~SiteStaticServer()
{
    stop();
    if (m_workers) {
        m_workers->waitForDone();
    }
}

void SiteStaticServer::setOnFailure(std::function<void(const QString &)> onFailure)
{
    m_onFailure = std::move(onFailure);
}

void SiteStaticServer::start()
{
    Q_ASSERT(!m_responder && "a server is started once");
    const ResponseHeaders headers = SiteResponsePolicy::normalizedHeaders(m_responseHeaders);
    const QString address = QStringLiteral("127.0.0.1:%1").arg(m_port);
    if (m_port < 0 || m_port > 65'535) {
        throwSystemError(EINVAL, address);
    }
    auto responder = std::make_shared<const SiteStaticResponder>(m_directory, m_spaFallback,
                                                                 m_directoryListing, headers, m_hosts);
    LoopbackListener listener =
        LoopbackListener::listen(static_cast<std::uint16_t>(m_port), largestConnectionCount, SOCK_NONBLOCK);
    if (!listener.socketCreated) {
        throwSystemError(EIO, address);
    }
    if (!listener.socket.isOpen()) {
        throwSystemError(listener.error == 0 ? EIO : listener.error, address);
    }
    FileDescriptor wakeUp(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!wakeUp.isOpen()) {
        throwSystemError(errno, address);
    }
    m_responder = std::move(responder);
    m_connections = std::make_shared<SiteStaticConnections>();
    m_workers = std::make_unique<QThreadPool>();
    m_workers->setMaxThreadCount(largestConnectionCount);
    m_listener = std::move(listener.socket);
    m_wakeUp = std::move(wakeUp);
    m_acceptor = std::thread(&SiteStaticServer::acceptConnections, this, m_listener.get(), m_wakeUp.get());
}

void SiteStaticServer::stop()
{
    if (m_wakeUp.isOpen()) {
        const std::uint64_t one = 1;
        [[maybe_unused]] const ssize_t written = write(m_wakeUp.get(), &one, sizeof one);
    }
    // The accept loop ends at once when woken; once it has, the port is free again.
    if (m_acceptor.joinable()) {
        m_acceptor.join();
    }
    m_listener.reset();
    if (m_connections) {
        m_connections->shutDownAll();
    }
}

void SiteStaticServer::acceptConnections(int listener, int wakeUp)
{
    pollfd watched[2] = {{listener, POLLIN, 0}, {wakeUp, POLLIN, 0}};
    for (;;) {
        if (poll(watched, 2, -1) < 0 && errno != EINTR) {
            reportFailure(QStringLiteral("The static site server stopped accepting connections: %1.")
                              .arg(QString::fromLocal8Bit(std::strerror(errno))));
            return;
        }
        if (watched[1].revents != 0) {
            return;
        }
        for (;;) {
            const int accepted = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
            if (accepted < 0) {
                const int error = errno;
                if (error == EAGAIN || error == EINTR || error == ECONNABORTED || error == EPROTO ||
                    error == EPERM || error == ENETDOWN || error == EHOSTUNREACH || error == ENONET) {
                    break;
                }
                if (error == EMFILE || error == ENFILE || error == ENOBUFS || error == ENOMEM) {
                    // Out of descriptors or memory: the waiting connection stays queued, so wait
                    // a little instead of spinning on it; a stop still ends the wait.
                    poll(&watched[1], 1, acceptBackOffMilliseconds);
                    break;
                }
                reportFailure(QStringLiteral("The static site server stopped accepting connections: %1.")
                                  .arg(QString::fromLocal8Bit(std::strerror(error))));
                return;
            }
            // Named apart: clang 14 cannot capture a structured binding.
            const auto added = m_connections->add(accepted);
            const auto key = added.first;
            const auto connection = added.second;
            if (!connection) {
                ::close(accepted); // full: closed at once, unanswered
                continue;
            }
            std::shared_ptr<const SiteStaticResponder> responder = m_responder;
            std::shared_ptr<SiteStaticConnections> connections = m_connections;
            m_workers->start([responder, connections, connection, key] {
                serve(*responder, *connection);
                // Its place is given back before the client sees the close, so a client that
                // reconnects at once is never refused as the 33rd.
                connections->remove(key);
                connection->close();
            });
        }
    }
}

void SiteStaticServer::reportFailure(const QString &message)
{
    QMetaObject::invokeMethod(
        this,
        [this, message] {
            if (m_onFailure) {
                m_onFailure(message);
            }
        },
        Qt::QueuedConnection);
}

} // namespace kiv
