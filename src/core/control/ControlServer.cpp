#include "core/control/ControlServer.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <set>

#include <QCoreApplication>
#include <QFile>
#include <QPointer>

#include "controlwire/ControlSocket.h"
#include "core/foundation/ErrorReply.h"
#include "core/foundation/KIVError.h"
#include "core/foundation/KIVPaths.h"
#include "core/foundation/NextSignal.h"
#include "core/foundation/SystemError.h"
#include "runtimerules/FrontError.h"

namespace kiv {

namespace {

constexpr int connectionLimit = 16;
/// Connections beyond the places wait here until one is free, rather than being turned away.
constexpr int listenBacklog = 128;
/// How long an accepted connection may go without a whole request before it gives its place to
/// one that waits: far longer than any client takes to send its line, far shorter than a wait
/// a user notices.
constexpr auto idlePlaceGrace = std::chrono::seconds(1);
/// The whole request must arrive within this time, and the whole reply be taken within it once
/// it is ready: a client that sends or reads a byte now and then cannot keep its place.
constexpr auto exchangeDeadline = std::chrono::seconds(15);
constexpr std::size_t receiveSize = 4096;

using Clock = std::chrono::steady_clock;

/// Waits until `descriptor` is ready for `events` or `deadline` passes; false on the deadline,
/// an error or a hang-up without data.
bool waitFor(int descriptor, short events, Clock::time_point deadline)
{
    for (;;) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0) {
            return false;
        }
        pollfd watched{descriptor, events, 0};
        const int ready = ::poll(&watched, 1, static_cast<int>(std::min<long long>(left, 60'000)));
        if (ready < 0 && errno == EINTR) {
            continue;
        }
        if (ready < 0) {
            return false;
        }
        if (ready > 0) {
            return (watched.revents & (events | POLLHUP | POLLERR)) != 0;
        }
    }
}

/// One request line, read before `deadline`; none when it is too long, incomplete in time, or
/// the client closes first.
std::optional<std::string> readRequestLine(int descriptor, Clock::time_point deadline)
{
    std::string line;
    char buffer[receiveSize];
    while (line.size() <= front::controlRequestLimit) {
        if (!waitFor(descriptor, POLLIN, deadline)) {
            return std::nullopt;
        }
        const ssize_t count = ::recv(descriptor, buffer, sizeof buffer, MSG_DONTWAIT);
        if (count < 0 && (errno == EINTR || errno == EAGAIN)) {
            continue;
        }
        if (count <= 0) {
            return std::nullopt;
        }
        const auto size = static_cast<std::size_t>(count);
        const char *lineFeed = static_cast<const char *>(std::memchr(buffer, '\n', size));
        line.append(buffer, lineFeed != nullptr ? static_cast<std::size_t>(lineFeed - buffer) : size);
        if (lineFeed != nullptr) {
            return line.size() <= front::controlRequestLimit ? std::optional(std::move(line)) : std::nullopt;
        }
    }
    return std::nullopt;
}

/// Sends `line` and its line feed before `deadline`; false when the client did not take it.
bool writeReplyLine(int descriptor, std::string line, Clock::time_point deadline)
{
    line += '\n';
    std::size_t sent = 0;
    while (sent < line.size()) {
        if (!waitFor(descriptor, POLLOUT, deadline)) {
            return false;
        }
        const ssize_t count =
            ::send(descriptor, line.data() + sent, line.size() - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (count < 0 && (errno == EINTR || errno == EAGAIN)) {
            continue;
        }
        if (count <= 0) {
            return false;
        }
        sent += static_cast<std::size_t>(count);
    }
    return true;
}

/// The reply a connection's thread waits for; nothing when no reply is to be written. The notes
/// sent meanwhile go out first, in their order.
struct PendingReply
{
    bool done = false;
    std::optional<std::string> bytes;
    std::deque<std::string> notes;
};

void closeQuietly(int descriptor)
{
    if (descriptor >= 0) {
        ::close(descriptor);
    }
}

/// The front library's socket helpers report with their own error type; here every refusal is a
/// KIVError like any other of the app.
template <typename Action> auto asKIVError(Action action)
{
    try {
        return action();
    } catch (const front::FrontError &error) {
        throw KIVError(QString::fromUtf8(error.what()));
    }
}

} // namespace

/// The state of one run of the server, shared by its accept loop and connection threads. A
/// restarted server has a new session, so connections of the old run never reach the new one.
struct ControlSession
{
    std::mutex lock;
    std::condition_variable replyReady;
    bool active = true;
    int permits = connectionLimit;
    std::set<int> clients;
    struct Reading
    {
        int descriptor = -1;
        Clock::time_point since;
    };
    /// The connections still sending their request, oldest first: when every place is taken
    /// and others wait, those that sent no whole request in `idlePlaceGrace` give their places
    /// up, oldest first.
    std::map<std::uint64_t, Reading> reading;
    std::uint64_t nextReading = 0;
    std::map<int, PendingReply> replies;
    /// Written by stop() to wake the accept loop.
    int wakeRead = -1;
    int wakeWrite = -1;
    /// Written when a place is given back, so the accept loop takes the next waiting connection.
    int freedRead = -1;
    int freedWrite = -1;
    /// Read on the main thread only.
    QPointer<ControlServer> server;

    ~ControlSession()
    {
        closeQuietly(wakeRead);
        closeQuietly(wakeWrite);
        closeQuietly(freedRead);
        closeQuietly(freedWrite);
    }

    bool isActive()
    {
        const std::lock_guard guard(lock);
        return active;
    }

    void stop()
    {
        const std::lock_guard guard(lock);
        active = false;
        for (const int client : clients) {
            ::shutdown(client, SHUT_RDWR);
        }
        for (auto &[descriptor, reply] : replies) {
            reply.done = true;
            reply.bytes.reset();
        }
        replyReady.notify_all();
        const char wake = 1;
        [[maybe_unused]] const ssize_t written = ::write(wakeWrite, &wake, 1);
    }

    /// Takes a free place for an accepted connection.
    void admit(int descriptor)
    {
        Q_ASSERT(permits > 0 && "the accept loop only accepts with a free place");
        --permits;
        clients.insert(descriptor);
        reading.emplace(nextReading++, Reading{descriptor, Clock::now()});
    }

    /// With every place taken and a connection waiting: ends the oldest connection that has
    /// sent no whole request within the grace (its thread then gives the place back), or
    /// returns when the oldest reaches the grace. Nothing when a place is about to be given
    /// back, or every place runs a request: only a given-back place wakes the loop then.
    std::optional<Clock::time_point> giveUpAnIdlePlace()
    {
        if (reading.empty()) {
            return std::nullopt;
        }
        const auto oldest = reading.begin();
        const Clock::time_point due = oldest->second.since + idlePlaceGrace;
        if (Clock::now() < due) {
            return due;
        }
        ::shutdown(oldest->second.descriptor, SHUT_RDWR);
        reading.erase(oldest);
        return std::nullopt;
    }

    /// Whether the connection was still waiting for its request, which has now arrived; false
    /// when it gave its place away meanwhile.
    bool finishReading(int descriptor)
    {
        return std::erase_if(reading, [descriptor](const auto &entry) {
                   return entry.second.descriptor == descriptor;
               }) > 0;
    }

    /// Closes an accepted connection and gives its place back.
    void release(int descriptor)
    {
        const std::lock_guard guard(lock);
        finishReading(descriptor);
        replies.erase(descriptor);
        if (clients.erase(descriptor) > 0) {
            ::close(descriptor);
        }
        ++permits;
        const char freed = 1;
        // A full pipe already holds a wake-up, so a failed write loses nothing.
        [[maybe_unused]] const ssize_t written = ::write(freedWrite, &freed, 1);
    }

    /// A note for the client, unless its reply is already done or the connection gone.
    void addNote(int descriptor, std::string bytes)
    {
        const std::lock_guard guard(lock);
        const auto found = replies.find(descriptor);
        if (found != replies.end() && !found->second.done) {
            found->second.notes.push_back(std::move(bytes));
            replyReady.notify_all();
        }
    }

    void finishReply(int descriptor, std::optional<std::string> bytes)
    {
        const std::lock_guard guard(lock);
        const auto found = replies.find(descriptor);
        if (found != replies.end()) {
            found->second.done = true;
            found->second.bytes = std::move(bytes);
            replyReady.notify_all();
        }
    }
};

ControlServer::ControlServer(QString root, bool tightenRoot, QObject *parent)
    : QObject(parent)
    , m_root(std::move(root))
    , m_tightenRoot(tightenRoot)
{}

ControlServer::~ControlServer()
{
    stop();
}

QString ControlServer::socketPath() const
{
    return m_root + QStringLiteral("/control.sock");
}

void ControlServer::removeStaleSocket(const QByteArray &path) const
{
    struct stat info = {};
    if (::lstat(path.constData(), &info) != 0) {
        return;
    }
    if (!S_ISSOCK(info.st_mode) || info.st_uid != ::getuid()) {
        throw KIVError(QStringLiteral("KIV\u2019s control socket path is occupied by another file."));
    }
    const sockaddr_un address = asKIVError([&] { return front::ControlSocket::address(path.toStdString()); });
    const int probe = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (probe < 0) {
        throw KIVError(QStringLiteral("Could not create KIV\u2019s control socket."));
    }
    const bool answered = ::connect(probe, reinterpret_cast<const sockaddr *>(&address), sizeof address) == 0;
    ::close(probe);
    if (answered) {
        throw KIVError(QStringLiteral("Another KIV app already owns the control socket."));
    }
    if (::unlink(path.constData()) != 0) {
        throw KIVError(QStringLiteral("Could not replace KIV\u2019s stale control socket."));
    }
}

void ControlServer::start(Handler handler)
{
    if (m_descriptor >= 0) {
        return;
    }
    if (!m_handlers.empty()) {
        throw KIVError(QStringLiteral(
            "Wait for KIV\u2019s previous commands to finish before restarting its command interface."));
    }
    const QByteArray root = QFile::encodeName(m_root);
    const bool existed = ::access(root.constData(), F_OK) == 0;
    KIVPaths::ensureDirectory(m_root);
    if ((m_tightenRoot || !existed) && ::chmod(root.constData(), 0700) != 0) {
        throwSystemError(errno, m_root);
    }
    const QByteArray path = QFile::encodeName(socketPath());
    // Built before anything is touched, so a path too long for a socket address is refused first.
    [[maybe_unused]] const sockaddr_un address =
        asKIVError([&] { return front::ControlSocket::address(path.toStdString()); });
    removeStaleSocket(path);

    const int listening = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listening < 0) {
        throw KIVError(QStringLiteral("Could not create KIV\u2019s control socket."));
    }
    // The socket is made in a private folder and moved into place once it is 0600, so no other
    // account ever sees it with wider rights, whatever the umask. It listens before it is moved:
    // a client that finds the path (a script that waits for it) can connect at once.
    QByteArray staging = root + "/.cXXXXXX";
    bool bound = ::mkdtemp(staging.data()) != nullptr;
    const QByteArray stagedPath = staging + "/s";
    if (bound) {
        sockaddr_un stagedAddress{};
        stagedAddress.sun_family = AF_UNIX;
        bound = static_cast<std::size_t>(stagedPath.size()) < sizeof stagedAddress.sun_path;
        if (bound) {
            std::memcpy(stagedAddress.sun_path, stagedPath.constData(),
                        static_cast<std::size_t>(stagedPath.size()));
            bound = ::bind(listening, reinterpret_cast<const sockaddr *>(&stagedAddress),
                           sizeof stagedAddress) == 0 &&
                    ::chmod(stagedPath.constData(), 0600) == 0 && ::listen(listening, listenBacklog) == 0 &&
                    ::renameat2(AT_FDCWD, stagedPath.constData(), AT_FDCWD, path.constData(),
                                RENAME_NOREPLACE) == 0;
        }
        ::unlink(stagedPath.constData());
        ::rmdir(staging.constData());
    }
    if (!bound) {
        ::close(listening);
        throw KIVError(QStringLiteral("Could not start KIV\u2019s command interface."));
    }

    auto session = std::make_shared<ControlSession>();
    int wake[2] = {-1, -1};
    int freed[2] = {-1, -1};
    if (::pipe2(wake, O_CLOEXEC | O_NONBLOCK) != 0 || ::pipe2(freed, O_CLOEXEC | O_NONBLOCK) != 0) {
        closeQuietly(wake[0]);
        closeQuietly(wake[1]);
        ::close(listening);
        ::unlink(path.constData());
        throw KIVError(QStringLiteral("Could not start KIV\u2019s command interface."));
    }
    session->wakeRead = wake[0];
    session->wakeWrite = wake[1];
    session->freedRead = freed[0];
    session->freedWrite = freed[1];
    session->server = this;
    m_descriptor = listening;
    m_session = session;
    m_handler = std::move(handler);
    m_acceptThread = std::thread([session, listening] { acceptLoop(session, listening); });
}

void ControlServer::acceptLoop(std::shared_ptr<ControlSession> session, int listening)
{
    const uid_t user = ::getuid();
    for (;;) {
        // With a free place the loop waits for a connection; without one it first learns whether
        // a connection waits, and only then makes an idle connection give its place up.
        bool hasPlace = false;
        std::optional<Clock::time_point> nextIdle;
        bool someoneWaits = false;
        {
            pollfd pending{listening, POLLIN, 0};
            someoneWaits = ::poll(&pending, 1, 0) > 0 && (pending.revents & POLLIN) != 0;
            const std::lock_guard guard(session->lock);
            if (!session->active) {
                return;
            }
            hasPlace = session->permits > 0;
            if (!hasPlace && someoneWaits) {
                nextIdle = session->giveUpAnIdlePlace();
            }
        }
        int timeout = -1;
        if (nextIdle) {
            timeout = static_cast<int>(std::max<long long>(
                0, std::chrono::ceil<std::chrono::milliseconds>(*nextIdle - Clock::now()).count()));
        }
        // The listening socket is watched only while nothing is known to wait there, so a waiting
        // connection without a free place does not spin the loop.
        const bool watchListening = hasPlace || !someoneWaits;
        pollfd watched[3] = {{session->wakeRead, POLLIN, 0},
                             {session->freedRead, POLLIN, 0},
                             {watchListening ? listening : -1, POLLIN, 0}};
        if (::poll(watched, 3, timeout) < 0) {
            if (errno == EINTR) {
                continue;
            }
            return;
        }
        if (!session->isActive() || (watched[0].revents & POLLIN) != 0) {
            return;
        }
        if ((watched[1].revents & POLLIN) != 0) {
            char drained[64];
            while (::read(session->freedRead, drained, sizeof drained) > 0) {
            }
        }
        if (!hasPlace || (watched[2].revents & POLLIN) == 0) {
            continue;
        }
        const int connection = ::accept4(listening, nullptr, nullptr, SOCK_CLOEXEC);
        if (connection < 0) {
            if (errno == EINTR || errno == EAGAIN || errno == ECONNABORTED) {
                continue;
            }
            return;
        }
        // Another account's process gets nothing: not one byte is read from it.
        if (front::ControlSocket::peerUserId(connection) != static_cast<long>(user)) {
            ::close(connection);
            continue;
        }
        {
            const std::lock_guard guard(session->lock);
            if (!session->active) {
                ::close(connection);
                return;
            }
            session->admit(connection);
        }
        std::thread([session, connection] { serveConnection(session, connection); }).detach();
    }
}

void ControlServer::serveConnection(std::shared_ptr<ControlSession> session, int descriptor)
{
    std::optional<front::ControlRequest> request;
    try {
        if (const std::optional<std::string> line =
                readRequestLine(descriptor, Clock::now() + exchangeDeadline)) {
            request = front::ControlRequest::fromJson(*line);
        }
    } catch (const std::exception &) {
        // A request that cannot be read is closed without a reply; the client says so.
    }
    if (!request) {
        session->release(descriptor);
        return;
    }
    bool active = false;
    {
        const std::lock_guard guard(session->lock);
        active = session->active && session->finishReading(descriptor);
        if (active) {
            session->replies[descriptor] = PendingReply{};
        }
    }
    if (!active) {
        session->release(descriptor);
        return;
    }
    QMetaObject::invokeMethod(
        QCoreApplication::instance(),
        [session, descriptor, request = std::move(*request)]() mutable {
            ControlServer *server = session->server.data();
            if (server == nullptr || server->m_session != session || !session->isActive()) {
                session->finishReply(descriptor, std::nullopt);
                return;
            }
            server->runRequest(session, descriptor, std::move(request));
        },
        Qt::QueuedConnection);

    std::optional<std::string> bytes;
    bool listening = true;
    for (;;) {
        std::deque<std::string> notes;
        {
            std::unique_lock guard(session->lock);
            session->replyReady.wait(guard, [&] {
                const auto found = session->replies.find(descriptor);
                return found == session->replies.end() || found->second.done || !found->second.notes.empty();
            });
            const auto found = session->replies.find(descriptor);
            if (!session->active || found == session->replies.end()) {
                break;
            }
            notes.swap(found->second.notes);
            if (notes.empty() && found->second.done) {
                bytes = std::move(found->second.bytes);
                break;
            }
        }
        // A client that does not take a note in time gets no more of them; its reply still waits
        // for it.
        for (std::string &note : notes) {
            listening =
                listening && writeReplyLine(descriptor, std::move(note), Clock::now() + exchangeDeadline);
        }
    }
    if (bytes && bytes->size() <= front::controlReplyLimit) {
        // A client that went away or did not take its reply in time: nobody is left to tell.
        writeReplyLine(descriptor, std::move(*bytes), Clock::now() + exchangeDeadline);
    }
    session->release(descriptor);
}

void ControlServer::runRequest(std::shared_ptr<ControlSession> session, int descriptor,
                               front::ControlRequest request)
{
    // The task runs on by itself; the server keeps its cancellation token in m_handlers.
    executeRequest(std::move(session), descriptor, std::move(request));
}

QCoro::Task<> ControlServer::executeRequest(std::shared_ptr<ControlSession> session, int descriptor,
                                            front::ControlRequest request)
{
    QPointer<ControlServer> self(this);
    const QUuid id = QUuid::createUuid();
    const CancellationToken token;
    m_handlers.emplace(id, token);
    const Handler handler = m_handler;
    const std::string requestId = request.id;
    Notes notes;
    if (request.wantsNotes) {
        notes = [session, descriptor, requestId](const QString &message) {
            std::string bytes = front::ControlNote{requestId, message.toStdString()}.toJson();
            if (bytes.size() <= front::controlReplyLimit) {
                session->addNote(descriptor, std::move(bytes));
            }
        };
    }
    std::optional<std::string> bytes;
    try {
        const front::ControlResponse reply = co_await handler(std::move(request), token, std::move(notes));
        bytes = reply.toJson();
    } catch (...) {
        // Handlers answer failures themselves; should one still escape, the client hears it.
        const ErrorReply error = errorReply(std::current_exception());
        try {
            bytes =
                front::ControlResponse{requestId, false, error.sentence.toStdString(), std::nullopt}.toJson();
        } catch (...) {
            bytes.reset();
        }
    }
    if (bytes && bytes->size() > front::controlReplyLimit) {
        // Closing without a word would leave the client to guess; it hears why instead.
        bytes =
            front::ControlResponse{requestId, false,
                                   "KIV's reply to this request is too large to send; narrow the request.",
                                   std::nullopt}
                .toJson();
    }
    session->finishReply(descriptor, std::move(bytes));
    if (self) {
        self->m_handlers.erase(id);
        Q_EMIT self->handlerFinished();
    }
}

void ControlServer::stop()
{
    if (m_session) {
        m_session->stop();
        m_session.reset();
    }
    for (const auto &[id, token] : m_handlers) {
        token.cancel();
    }
    if (m_descriptor < 0) {
        return;
    }
    if (m_acceptThread.joinable()) {
        m_acceptThread.join();
    }
    ::shutdown(m_descriptor, SHUT_RDWR);
    ::close(m_descriptor);
    m_descriptor = -1;
    ::unlink(QFile::encodeName(socketPath()).constData());
}

QCoro::Task<> ControlServer::shutdown()
{
    stop();
    QPointer<ControlServer> self(this);
    while (self && !self->m_handlers.empty()) {
        co_await NextSignal(self.data(), &ControlServer::handlerFinished);
    }
}

} // namespace kiv
