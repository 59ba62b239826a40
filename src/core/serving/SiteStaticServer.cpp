#include "core/serving/SiteStaticServer.h"

#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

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
#include "core/serving/SiteStaticResponder.h"

namespace kiv {

namespace {

using Clock = std::chrono::steady_clock;

constexpr auto requestDeadline = std::chrono::seconds(10);
constexpr timeval socketTimeout{10, 0};
constexpr qsizetype largestRequestHead = 32'768;
constexpr std::size_t receiveSize = 4'096;
/// Bodies up to this size go out with the head in one call; larger ones are sent from the file.
constexpr std::size_t bufferedBodySize = 65'536;
constexpr int acceptBackOffMilliseconds = 100;

/// One accepted socket. The lock orders the worker's close against the shutdown of `stop`, so
/// a number is never shut down after it was closed and given to something else.
struct Connection
{
    std::mutex lock;
    int descriptor = -1;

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

    /// Registers a socket; nothing when the server is full or stopped.
    std::pair<quint64, std::shared_ptr<Connection>> add(int descriptor)
    {
        const std::lock_guard guard(lock);
        if (stopped || open.size() >= SiteStaticServer::largestConnectionCount) {
            return {0, nullptr};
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

/// Sends all `parts` in as few calls as the socket takes; false when the peer is gone or made
/// no progress within the socket's send time-out.
bool sendParts(int descriptor, std::vector<iovec> parts, int flags = 0)
{
    std::size_t first = 0;
    while (first < parts.size()) {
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
void copyThroughBuffer(int socket, int file, off_t offset, std::int64_t length, char *buffer,
                       std::size_t size)
{
    while (length > 0) {
        const std::size_t count = readAt(file, buffer, std::min<std::int64_t>(length, size), offset);
        if (count == 0 || !sendParts(socket, {part(buffer, count)})) {
            return;
        }
        offset += static_cast<off_t>(count);
        length -= static_cast<std::int64_t>(count);
    }
}

void sendResponse(int socket, const SiteStaticResponse &response, char *buffer, std::size_t size)
{
    const iovec head = part(response.head.constData(), static_cast<std::size_t>(response.head.size()));
    if (!response.file.isOpen()) {
        sendParts(socket,
                  {head, part(response.body.constData(), static_cast<std::size_t>(response.body.size()))});
        return;
    }
    if (static_cast<std::size_t>(response.length) <= size) {
        const std::size_t count =
            readAt(response.file.get(), buffer, static_cast<std::size_t>(response.length), response.offset);
        sendParts(socket, {head, part(buffer, count)});
        return;
    }
    if (!sendParts(socket, {head}, MSG_MORE)) {
        return;
    }
    // The kernel moves the file to the socket: no copy of it passes through this process.
    off_t offset = response.offset;
    std::int64_t remaining = response.length;
    while (remaining > 0) {
        const ssize_t sent = sendfile(socket, response.file.get(), &offset,
                                      static_cast<std::size_t>(std::min<std::int64_t>(remaining, 1 << 30)));
        if (sent < 0 && errno == EINTR) {
            continue;
        }
        if (sent < 0 && (errno == EINVAL || errno == ENOSYS)) {
            copyThroughBuffer(socket, response.file.get(), offset, remaining, buffer, size);
            return;
        }
        if (sent < 1) {
            return;
        }
        remaining -= sent;
    }
}

/// Reads one request head within the limits and answers it. A head that is incomplete after
/// 32 KB or 10 seconds, is not UTF-8, or whose peer closes early gets no answer at all.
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
    setsockopt(socket, SOL_SOCKET, SO_RCVTIMEO, &socketTimeout, sizeof socketTimeout);
    setsockopt(socket, SOL_SOCKET, SO_SNDTIMEO, &socketTimeout, sizeof socketTimeout);
    const auto deadline = Clock::now() + requestDeadline;
    char buffer[bufferedBodySize];
    QByteArray request;
    while (request.size() <= largestRequestHead && Clock::now() < deadline) {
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
            const SiteStaticResponse response = responder.respond(request);
            sendResponse(socket, response, buffer, sizeof buffer);
            return;
        }
    }
}

} // namespace

SiteStaticServer::SiteStaticServer(const QString &directory, int port, bool spaFallback,
                                   ResponseHeaders responseHeaders, bool directoryListing, QObject *parent)
    : QObject(parent)
    , m_directory(QFileInfo(directory).canonicalFilePath().isEmpty()
                      ? directory
                      : QFileInfo(directory).canonicalFilePath())
    , m_port(port)
    , m_spaFallback(spaFallback)
    , m_directoryListing(directoryListing)
    , m_responseHeaders(std::move(responseHeaders))
{}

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
    auto responder =
        std::make_shared<const SiteStaticResponder>(m_directory, m_spaFallback, m_directoryListing, headers);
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
