#include "core/serving/SiteStaticServer.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <vector>

#include <QFileInfo>
#include <QThreadPool>

#include "core/foundation/SystemError.h"
#include "core/serving/DeadlineSocket.h"
#include "core/serving/LoopbackListener.h"
#include "core/serving/SiteAcceptedHosts.h"
#include "core/serving/SiteStaticResponder.h"
#include "core/serving/SiteStaticWaitingRoom.h"

namespace kiv {

namespace {

using Clock = DeadlineSocket::Clock;

/// The whole exchange, from the accept through reading the request to sending the answer, ends
/// within this time: a client that reads a byte now and then cannot keep its place for ever.
constexpr auto exchangeDeadline = std::chrono::seconds(10);
/// A connection whose request has not begun by then is closed. It holds no worker meanwhile, only
/// a place in the waiting room, which the newest connection takes from the longest silent one.
constexpr auto firstByteDeadline = std::chrono::seconds(10);
/// A connection still sending its request gives up its place to a waiting client only once it
/// has been open this long: a client whose request is a moment behind its connection (every
/// client on a busy machine) is never cut for the next one.
constexpr auto waitingRequestGrace = std::chrono::seconds(1);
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
    /// When it was given its place (its request had begun by then).
    Clock::time_point acceptedAt;
    /// The end of the whole exchange, counted from the accept.
    Clock::time_point deadline;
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

/// What a worker takes over from the accept loop: the part of the request read so far, or an
/// answer already decided, or the bytes of one the socket did not take at once.
struct SiteStaticHandover
{
    QByteArray request;
    std::shared_ptr<SiteStaticResponse> response;
    QByteArray unsent;
};

/// The open connections of one server, shared by its accept loop, its workers and `stop`.
/// While every place is taken, new connections wait in the listening socket's queue rather than
/// being accepted and closed unanswered; a place given back wakes the accept loop.
struct SiteStaticConnections
{
    std::mutex lock;
    /// By the connections' accept order, whichever loop accepted them.
    std::map<std::uint64_t, std::shared_ptr<Connection>> open;
    /// Places held by loops that are answering a connection and may hand it on: held before the
    /// answer begins, so that no other loop takes the place meanwhile.
    std::size_t reserved = 0;
    bool stopped = false;
    /// An eventfd, written when a place is given back while `placesAwaited`.
    FileDescriptor placeFreed{eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)};
    /// Set while connections in the room wait for a place: then a place given back is theirs,
    /// not that of one just accepted, and wakes the room's loop. Set before that loop seeks a
    /// place and read after a place is given back, so one of the two sees the other.
    std::atomic<bool> placesAwaited = false;

    /// Whether a waiting connection can be taken now; when not, the time from which the oldest
    /// connection still sending its request may give up its place (none when every connection
    /// is being answered: then only a place given back helps).
    struct Admission
    {
        bool open = false;
        std::optional<Clock::time_point> from;
    };

    Admission admission(Clock::time_point now)
    {
        const std::lock_guard guard(lock);
        if (hasFreePlace()) {
            return {true, std::nullopt};
        }
        const auto oldest = oldestWaiting();
        if (oldest == open.end()) {
            return {false, std::nullopt};
        }
        const Clock::time_point from = oldest->second->acceptedAt + waitingRequestGrace;
        return {from <= now, from};
    }

    /// Holds a free place for a connection about to be answered; false when none is free.
    bool reserve()
    {
        const std::lock_guard guard(lock);
        if (stopped || !hasFreePlace()) {
            return false;
        }
        ++reserved;
        return true;
    }

    /// Gives a reserved place back unused; `wake` when the waiting room's loop may be waiting
    /// for it.
    void release(bool wake)
    {
        {
            const std::lock_guard guard(lock);
            --reserved;
        }
        if (wake) {
            const std::uint64_t one = 1;
            [[maybe_unused]] const ssize_t written = write(placeFreed.get(), &one, sizeof one);
        }
    }

    /// Registers a socket in its `reserved` place; without one, when every place is taken, the
    /// oldest connection that has been sending its request for longer than the grace gives up its
    /// place. Nothing when the server is stopped or no place can be made.
    std::shared_ptr<Connection> add(const SiteStaticWaitingRoom::Waiting &accepted, Clock::time_point now,
                                    bool reservedPlace)
    {
        const std::lock_guard guard(lock);
        if (reservedPlace) {
            --reserved;
        }
        if (stopped) {
            return nullptr;
        }
        if (!reservedPlace && !hasFreePlace()) {
            const auto oldest = oldestWaiting();
            if (oldest == open.end() || oldest->second->acceptedAt + waitingRequestGrace > now) {
                return nullptr;
            }
            oldest->second->cut();
            open.erase(oldest);
        }
        auto connection = std::make_shared<Connection>();
        connection->descriptor = accepted.socket;
        connection->acceptedAt = now;
        connection->deadline = accepted.acceptedAt + exchangeDeadline;
        open.emplace(accepted.order, connection);
        return connection;
    }

    void remove(std::uint64_t key)
    {
        {
            const std::lock_guard guard(lock);
            open.erase(key);
        }
        if (placesAwaited) {
            const std::uint64_t one = 1;
            [[maybe_unused]] const ssize_t written = write(placeFreed.get(), &one, sizeof one);
        }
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

private:
    /// Called under the lock.
    bool hasFreePlace() const { return open.size() + reserved < SiteStaticServer::largestConnectionCount; }

    /// The map's order is the age order. Called under the lock.
    std::map<std::uint64_t, std::shared_ptr<Connection>>::iterator oldestWaiting()
    {
        return std::find_if(open.begin(), open.end(),
                            [](const auto &entry) { return !entry.second->answering; });
    }
};

/// A lock whose waiters spin before they sleep: it is held across one short system call, and a
/// sleep and a wake per request would cost more than the call. The spin lasts about as long as
/// that call (some microseconds); a holder that lost its processor meanwhile is waited for asleep.
class SpinningMutex
{
public:
    SpinningMutex() = default;
    SpinningMutex(const SpinningMutex &) = delete;
    SpinningMutex &operator=(const SpinningMutex &) = delete;

    void lock()
    {
        for (int spin = 0; spin < spinLimit; ++spin) {
            int expected = free;
            if (m_state.load(std::memory_order_relaxed) == free &&
                m_state.compare_exchange_weak(expected, held, std::memory_order_acquire)) {
                return;
            }
            pauseBriefly();
        }
        while (m_state.exchange(heldWithSleepers, std::memory_order_acquire) != free) {
            m_state.wait(heldWithSleepers, std::memory_order_relaxed);
        }
    }

    void unlock()
    {
        if (m_state.exchange(free, std::memory_order_release) == heldWithSleepers) {
            m_state.notify_one();
        }
    }

private:
    static constexpr int free = 0;
    static constexpr int held = 1;
    static constexpr int heldWithSleepers = 2;
    static constexpr int spinLimit = 200;

    static void pauseBriefly()
    {
#if defined(__x86_64__) || defined(__i386__)
        __builtin_ia32_pause();
#elif defined(__aarch64__)
        asm volatile("yield");
#endif
    }

    std::atomic<int> m_state = free;
};

/// What the accept loops share besides the places: the accept order, and the connections whose
/// request had not begun when a loop other than the first accepted them, on their way into the
/// first loop's waiting room.
struct SiteStaticArrivals
{
    /// Held across each accept, so that the numbers give the order the kernel queued the
    /// connections in: the room gives way oldest first, whichever loop took them.
    SpinningMutex acceptLock;
    std::uint64_t acceptedCount = 0;

    std::mutex lock;
    std::vector<SiteStaticWaitingRoom::Waiting> silent;
    /// An eventfd, written when a connection is added to `silent`.
    FileDescriptor arrived{eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)};

    SiteStaticArrivals() = default;
    SiteStaticArrivals(const SiteStaticArrivals &) = delete;
    SiteStaticArrivals &operator=(const SiteStaticArrivals &) = delete;
    ~SiteStaticArrivals()
    {
        for (const SiteStaticWaitingRoom::Waiting &waiting : silent) {
            ::close(waiting.socket);
        }
    }

    /// The next connection from the listening socket with its number, or -1 with errno set.
    std::pair<int, std::uint64_t> accept(int listener)
    {
        const std::lock_guard guard(acceptLock);
        const int accepted = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        return {accepted, accepted < 0 ? 0 : ++acceptedCount};
    }

    void hold(SiteStaticWaitingRoom::Waiting waiting)
    {
        {
            const std::lock_guard guard(lock);
            silent.push_back(waiting);
        }
        const std::uint64_t one = 1;
        [[maybe_unused]] const ssize_t written = write(arrived.get(), &one, sizeof one);
    }

    void moveInto(SiteStaticWaitingRoom &room)
    {
        std::vector<SiteStaticWaitingRoom::Waiting> taken;
        {
            const std::lock_guard guard(lock);
            taken.swap(silent);
        }
        for (const SiteStaticWaitingRoom::Waiting &waiting : taken) {
            room.admit(waiting.socket, waiting.acceptedAt, waiting.order);
        }
    }
};

/// Connections an accepting loop took before their request arrived. Most requests follow their
/// connection within moments, so the loop watches them itself for a short while (in its own epoll
/// set, each once) before handing them to the waiting room's loop: a hand-over per request would
/// wake that loop for every one. The loops together watch about a room's worth at a time.
class FreshConnections
{
public:
    using Waiting = SiteStaticWaitingRoom::Waiting;

    /// `loops` accepting loops watch together about as many as the waiting room holds, so that
    /// a flood of silent connections costs the server no more descriptors than the room allows
    /// and the loops' share.
    FreshConnections(int events, SiteStaticArrivals &arrivals, int loops)
        : m_events(events)
        , m_arrivals(arrivals)
        , m_mostWatched(std::max<std::size_t>(8, SiteStaticWaitingRoom::largestCount / std::max(1, loops)))
    {}
    FreshConnections(const FreshConnections &) = delete;
    FreshConnections &operator=(const FreshConnections &) = delete;
    ~FreshConnections()
    {
        for (const Waiting &waiting : m_waiting) {
            ::close(waiting.socket);
        }
    }

    void watch(const Waiting &waiting)
    {
        epoll_event readable{.events = EPOLLIN | EPOLLONESHOT, .data = {.fd = waiting.socket}};
        if (m_waiting.size() >= m_mostWatched ||
            epoll_ctl(m_events, EPOLL_CTL_ADD, waiting.socket, &readable) != 0) {
            m_arrivals.hold(waiting);
            return;
        }
        m_waiting.push_back(waiting);
    }

    /// Whether another connection would go to the room's loop at once.
    bool isFull() const { return m_waiting.size() >= m_mostWatched; }

    /// The watched connection on `socket`, no longer watched; none for a socket not watched.
    std::optional<Waiting> take(int socket)
    {
        const auto found = std::find_if(m_waiting.begin(), m_waiting.end(), [socket](const Waiting &waiting) {
            return waiting.socket == socket;
        });
        if (found == m_waiting.end()) {
            return std::nullopt;
        }
        const Waiting waiting = *found;
        m_waiting.erase(found);
        return waiting;
    }

    /// Hands the connections watched for long enough to the waiting room's loop.
    void handOnSilent(Clock::time_point now)
    {
        while (!m_waiting.empty() && m_waiting.front().acceptedAt + lookTime <= now) {
            epoll_ctl(m_events, EPOLL_CTL_DEL, m_waiting.front().socket, nullptr);
            m_arrivals.hold(m_waiting.front());
            m_waiting.pop_front();
        }
    }

    /// Milliseconds until the next hand-over, -1 for none.
    int timeout(Clock::time_point now) const
    {
        if (m_waiting.empty()) {
            return -1;
        }
        const auto left = m_waiting.front().acceptedAt + lookTime - now;
        return static_cast<int>(
            std::max<std::int64_t>(0, std::chrono::ceil<std::chrono::milliseconds>(left).count()));
    }

private:
    static constexpr auto lookTime = std::chrono::milliseconds(50);

    int m_events;
    SiteStaticArrivals &m_arrivals;
    std::size_t m_mostWatched;
    std::deque<Waiting> m_waiting;
};

namespace {

using DeadlineSocket::part;

void setCorked(int socket, bool corked)
{
    const int value = corked ? 1 : 0;
    setsockopt(socket, IPPROTO_TCP, TCP_CORK, &value, sizeof value);
}

/// How much of a file may wait in the socket beyond what the client's window lets out: a sendfile
/// call stops there, and the socket reads as writable again once less than half of it waits.
/// Without a limit every answer queued up to the whole send buffer (4 MB) ahead of its client,
/// and on loopback those longer queues made each answer cost more on both ends of the connection.
/// Twice the largest segment (64 KB on loopback), so that a last part the cork holds back, always
/// shorter than a segment, never keeps the socket from reading as writable.
constexpr int largestUnsentBytes = 128 * 1024;

void limitUnsent(int socket)
{
    setsockopt(socket, IPPROTO_TCP, TCP_NOTSENT_LOWAT, &largestUnsentBytes, sizeof largestUnsentBytes);
}

/// Whether the answer's body goes out by sendfile, which may raise SIGPIPE.
bool isSentFromFile(const SiteStaticResponse &response, std::size_t bufferSize)
{
    return response.file.isOpen() && static_cast<std::size_t>(response.length) > bufferSize;
}

/// Takes a SIGPIPE raised in this worker off its pending set.
void discardPipeSignal()
{
    sigset_t pipeSignal;
    sigemptyset(&pipeSignal);
    sigaddset(&pipeSignal, SIGPIPE);
    const timespec noWait{};
    while (sigtimedwait(&pipeSignal, nullptr, &noWait) > 0) {
    }
}

/// Sends the whole answer before `deadline`; false when it was cut short.
bool sendResponse(int socket, const SiteStaticResponse &response, char *buffer, std::size_t size,
                  Clock::time_point deadline)
{
    const iovec head = part(response.head.constData(), static_cast<std::size_t>(response.head.size()));
    if (!response.file.isOpen()) {
        return DeadlineSocket::sendParts(
            socket, {head, part(response.body.constData(), static_cast<std::size_t>(response.body.size()))},
            deadline, MSG_MORE);
    }
    if (!isSentFromFile(response, size)) {
        const std::size_t count = DeadlineSocket::readAt(
            response.file.get(), buffer, static_cast<std::size_t>(response.length), response.offset);
        return DeadlineSocket::sendParts(socket, {head, part(buffer, count)}, deadline, MSG_MORE);
    }
    // Corked, the head and the file leave in full segments only, also where a call ends because
    // the socket's buffer is full; the end of the answer sends the last part.
    setCorked(socket, true);
    limitUnsent(socket);
    return DeadlineSocket::sendParts(socket, {head}, deadline, MSG_MORE) &&
           DeadlineSocket::sendFile(socket, response.file.get(), response.offset, response.length, buffer,
                                    size, deadline);
}

/// Ends the answer: what was held back as more to come leaves with the connection's end in one
/// segment. Before the close, because a close with request bytes still unread (a body, which is
/// ignored) resets the connection and would drop what had not left yet.
void endAnswer(int socket)
{
    shutdown(socket, SHUT_WR);
}

/// Ends a sent answer; when request bytes are still unread, reads and drops them until the
/// client closes (or the deadline), so that the close does not reset the connection while the
/// client is still taking the answer. A request without a body costs one read that finds nothing.
void finishAnswer(int socket, char *buffer, std::size_t size, Clock::time_point deadline)
{
    endAnswer(socket);
    ssize_t count = recv(socket, buffer, size, MSG_DONTWAIT);
    while (count > 0) {
        count = DeadlineSocket::receive(socket, buffer, size, deadline);
    }
}

/// Drops what is still queued for the client and resets the connection at its close, so an
/// answer cut off at the deadline is not trickled out after it.
void discardUnsent(int socket)
{
    const linger reset{1, 0};
    setsockopt(socket, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
}

/// Whether `request` holds a whole head that can be answered.
bool isCompleteHead(const QByteArray &request)
{
    return request.contains("\r\n\r\n") && QByteArrayView(request).isValidUtf8();
}

/// Sends `response`, or cuts the connection off when that fails.
void sendOrDiscard(int socket, const SiteStaticResponse &response, char *buffer, std::size_t size,
                   Clock::time_point deadline)
{
    if (sendResponse(socket, response, buffer, size, deadline)) {
        finishAnswer(socket, buffer, size, deadline);
        return; // only a send that failed can have raised SIGPIPE
    }
    discardUnsent(socket);
    if (isSentFromFile(response, size)) {
        discardPipeSignal();
    }
}

/// Finishes what the accept loop began: reads the rest of the request head within the limits and
/// answers it, all within 10 seconds of the accept. A head that is incomplete after 32 KB or 10
/// seconds, is not UTF-8, or whose peer closes early gets no answer at all; an answer the client
/// has not taken by then is cut off.
void serve(const SiteStaticResponder &responder, Connection &connection, const SiteStaticHandover &handover)
{
    // sendfile takes no MSG_NOSIGNAL: a client that leaves mid-file raises SIGPIPE in this
    // thread, which must not end the app. Held back in every worker for good (once per thread,
    // not per request), and discarded after each file sent that way.
    static thread_local const bool pipeSignalBlocked = [] {
        sigset_t pipeSignal;
        sigemptyset(&pipeSignal);
        sigaddset(&pipeSignal, SIGPIPE);
        return pthread_sigmask(SIG_BLOCK, &pipeSignal, nullptr) == 0;
    }();
    Q_ASSERT(pipeSignalBlocked && "a worker must not be ended by a client leaving mid-file");
    const int socket = connection.descriptor; // only this worker changes it
    const auto deadline = connection.deadline;
    char buffer[bufferedBodySize];
    if (handover.response) {
        sendOrDiscard(socket, *handover.response, buffer, sizeof buffer, deadline);
        return;
    }
    if (!handover.unsent.isEmpty()) {
        const iovec rest =
            part(handover.unsent.constData(), static_cast<std::size_t>(handover.unsent.size()));
        if (DeadlineSocket::sendParts(socket, {rest}, deadline)) {
            finishAnswer(socket, buffer, sizeof buffer, deadline);
        } else {
            discardUnsent(socket);
        }
        return;
    }
    QByteArray request = handover.request;
    for (;;) {
        if (isCompleteHead(request)) {
            connection.answering = true;
            sendOrDiscard(socket, responder.respond(request), buffer, sizeof buffer, deadline);
            return;
        }
        if (request.size() > largestRequestHead) {
            return;
        }
        const ssize_t count = DeadlineSocket::receive(socket, buffer, receiveSize, deadline);
        if (count < 1) {
            return;
        }
        request.append(buffer, count);
    }
}

/// Answers in the accept loop a connection whose whole request has arrived, as most have by the
/// time it is seen, when the whole answer leaves in one call that does not wait: no thread is
/// woken for it. Nothing when the connection is done with (answered, or closed by its peer);
/// else what a worker must finish.
std::optional<SiteStaticHandover> answerAtOnce(const SiteStaticResponder &responder, int socket)
{
    static thread_local std::vector<char> buffer(bufferedBodySize);
    SiteStaticHandover handover;
    const ssize_t count = recv(socket, buffer.data(), receiveSize, MSG_DONTWAIT);
    if (count == 0 || (count < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
        return std::nullopt;
    }
    if (count > 0) {
        handover.request = QByteArray(buffer.data(), count);
    }
    // A body begun, or more bytes than were read, must be drained after the answer: a worker's job.
    const qsizetype headEnd = handover.request.indexOf("\r\n\r\n");
    if (!isCompleteHead(handover.request) || headEnd + 4 < count ||
        static_cast<std::size_t>(count) == receiveSize) {
        return handover;
    }
    auto response = std::make_shared<SiteStaticResponse>(responder.respond(handover.request));
    if (isSentFromFile(*response, buffer.size())) {
        handover.response = std::move(response);
        return handover;
    }
    std::vector<iovec> parts{
        part(response->head.constData(), static_cast<std::size_t>(response->head.size()))};
    if (response->file.isOpen()) {
        const std::size_t read =
            DeadlineSocket::readAt(response->file.get(), buffer.data(),
                                   static_cast<std::size_t>(response->length), response->offset);
        parts.push_back(part(buffer.data(), read));
    } else {
        parts.push_back(part(response->body.constData(), static_cast<std::size_t>(response->body.size())));
    }
    msghdr message{};
    message.msg_iov = parts.data();
    message.msg_iovlen = parts.size();
    // Held back as more to come until the answer ends (a part left for a worker goes out with its
    // last send).
    const ssize_t sent = sendmsg(socket, &message, MSG_NOSIGNAL | MSG_DONTWAIT | MSG_MORE);
    if (sent < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
        return std::nullopt; // the client has gone
    }
    auto skipped = static_cast<std::size_t>(std::max<ssize_t>(sent, 0));
    for (const iovec &piece : parts) {
        const std::size_t taken = std::min(skipped, piece.iov_len);
        handover.unsent.append(static_cast<const char *>(piece.iov_base) + taken,
                               static_cast<qsizetype>(piece.iov_len - taken));
        skipped -= taken;
    }
    if (handover.unsent.isEmpty()) {
        endAnswer(socket);
        return std::nullopt;
    }
    return handover;
}

/// Empties an eventfd that signalled.
void drainEvents(int events)
{
    std::uint64_t count = 0;
    [[maybe_unused]] const ssize_t got = read(events, &count, sizeof count);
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
        LoopbackListener::listen(static_cast<std::uint16_t>(m_port),
                                 static_cast<int>(SiteStaticWaitingRoom::largestCount), SOCK_NONBLOCK);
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
    auto connections = std::make_shared<SiteStaticConnections>();
    if (!connections->placeFreed.isOpen()) {
        throwSystemError(errno, address);
    }
    auto arrivals = std::make_unique<SiteStaticArrivals>();
    if (!arrivals->arrived.isOpen()) {
        throwSystemError(errno, address);
    }
    m_responder = std::move(responder);
    m_connections = std::move(connections);
    m_arrivals = std::move(arrivals);
    m_workers = std::make_unique<QThreadPool>();
    m_workers->setMaxThreadCount(largestConnectionCount);
    m_listener = std::move(listener.socket);
    m_wakeUp = std::move(wakeUp);
    // With more than one loop to accept, the room is kept by a loop of its own, which would
    // otherwise be woken for connections the others take; it is idle while clients ask at once.
    const int loops = acceptLoopCount();
    m_acceptors.emplace_back(&SiteStaticServer::keepWaitingRoom, this, m_listener.get(), m_wakeUp.get(),
                             loops == 1);
    for (int loop = 0; loop < loops && loops > 1; ++loop) {
        m_acceptors.emplace_back(&SiteStaticServer::acceptConnections, this, m_listener.get(),
                                 m_wakeUp.get());
    }
}

int SiteStaticServer::acceptLoopCount()
{
    constexpr int mostLoops = 8;
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    if (sched_getaffinity(0, sizeof allowed, &allowed) != 0) {
        return 1;
    }
    return std::clamp(CPU_COUNT(&allowed), 1, mostLoops);
}

void SiteStaticServer::stop()
{
    if (m_wakeUp.isOpen()) {
        const std::uint64_t one = 1;
        [[maybe_unused]] const ssize_t written = write(m_wakeUp.get(), &one, sizeof one);
    }
    // The accept loops end at once when woken; once they have, the port is free again.
    for (std::thread &acceptor : m_acceptors) {
        acceptor.join();
    }
    m_acceptors.clear();
    m_listener.reset();
    m_arrivals.reset();
    if (m_connections) {
        m_connections->shutDownAll();
    }
}

void SiteStaticServer::keepWaitingRoom(int listener, int wakeUp, bool accepts)
{
    SiteStaticConnections &connections = *m_connections;
    SiteStaticArrivals &arrivals = *m_arrivals;
    SiteStaticWaitingRoom room(firstByteDeadline, exchangeDeadline);
    std::vector<pollfd> watched;
    for (;;) {
        // Waiting connections whose request has begun get the free places, or the place of the
        // oldest connection still sending its request once it may give it up; the loop waits for
        // a place given back, a request beginning, a new connection or the next deadline.
        const Clock::time_point now = Clock::now();
        arrivals.moveInto(room);
        room.closeExpired(now);
        // Set before a place is sought, so that a loop giving one back after that wakes this one.
        connections.placesAwaited = room.hasReady();
        startReady(room, now);
        connections.placesAwaited = room.hasReady();
        std::optional<Clock::time_point> wake = room.nextDeadline();
        if (room.hasReady()) {
            if (const std::optional<Clock::time_point> from = connections.admission(now).from) {
                wake = wake ? std::min(*wake, *from) : *from;
            }
        }
        watched = {{wakeUp, POLLIN, 0},
                   {connections.placeFreed.get(), POLLIN, 0},
                   {arrivals.arrived.get(), POLLIN, 0},
                   {accepts ? listener : -1, POLLIN, 0}};
        room.watch(watched);
        int timeout = -1;
        if (wake) {
            timeout = static_cast<int>(
                std::max<std::int64_t>(0, std::chrono::ceil<std::chrono::milliseconds>(*wake - now).count()));
        }
        if (poll(watched.data(), watched.size(), timeout) < 0) {
            if (errno == EINTR) {
                continue;
            }
            reportFailure(wakeUp, QStringLiteral("The static site server stopped accepting connections: %1.")
                                      .arg(QString::fromLocal8Bit(std::strerror(errno))));
            return;
        }
        if (watched[0].revents != 0) {
            return;
        }
        if (watched[1].revents != 0) {
            drainEvents(connections.placeFreed.get());
        }
        if (watched[2].revents != 0) {
            drainEvents(arrivals.arrived.get());
        }
        room.noteSpoken(watched.data() + 4);
        if (watched[3].revents != 0 && !acceptWaiting(listener, wakeUp, &room, nullptr)) {
            return;
        }
    }
}

void SiteStaticServer::acceptConnections(int listener, int wakeUp)
{
    // A new connection wakes one loop only (a poll of the listener by every loop would wake them
    // all, and all but one would find nothing); a stop wakes every loop.
    const FileDescriptor events(epoll_create1(EPOLL_CLOEXEC));
    epoll_event stopping{.events = EPOLLIN, .data = {.fd = wakeUp}};
    epoll_event arriving{.events = EPOLLIN | EPOLLEXCLUSIVE, .data = {.fd = listener}};
    if (!events.isOpen() || epoll_ctl(events.get(), EPOLL_CTL_ADD, wakeUp, &stopping) != 0 ||
        epoll_ctl(events.get(), EPOLL_CTL_ADD, listener, &arriving) != 0) {
        reportFailure(wakeUp, QStringLiteral("The static site server stopped accepting connections: %1.")
                                  .arg(QString::fromLocal8Bit(std::strerror(errno))));
        return;
    }
    FreshConnections fresh(events.get(), *m_arrivals, acceptLoopCount());
    for (;;) {
        const Clock::time_point now = Clock::now();
        fresh.handOnSilent(now);
        std::array<epoll_event, 32> ready{};
        const int count =
            epoll_wait(events.get(), ready.data(), static_cast<int>(ready.size()), fresh.timeout(now));
        if (count < 0) {
            if (errno == EINTR) {
                continue;
            }
            reportFailure(wakeUp, QStringLiteral("The static site server stopped accepting connections: %1.")
                                      .arg(QString::fromLocal8Bit(std::strerror(errno))));
            return;
        }
        const auto readyEnd = ready.begin() + count;
        if (std::any_of(ready.begin(), readyEnd,
                        [wakeUp](const epoll_event &event) { return event.data.fd == wakeUp; })) {
            return;
        }
        bool arriving = false;
        for (auto event = ready.begin(); event != readyEnd; ++event) {
            if (event->data.fd == listener) {
                arriving = true;
            } else if (const std::optional<SiteStaticWaitingRoom::Waiting> spoken =
                           fresh.take(event->data.fd);
                       spoken && !startAtAccept(*spoken)) {
                m_arrivals->hold(*spoken);
            }
        }
        if (arriving && !acceptWaiting(listener, wakeUp, nullptr, &fresh)) {
            return;
        }
    }
}

bool SiteStaticServer::acceptWaiting(int listener, int wakeUp, SiteStaticWaitingRoom *room,
                                     FreshConnections *fresh)
{
    // A round takes at most a room's worth, so requests that began meanwhile are seen between
    // rounds however fast connections arrive.
    for (std::size_t taken = 0; taken < SiteStaticWaitingRoom::largestCount; ++taken) {
        if (fresh && fresh->isFull()) {
            return true; // the rest are left to the other loops, or to this one once it can watch them
        }
        const auto [accepted, order] = m_arrivals->accept(listener);
        if (accepted < 0) {
            const int error = errno;
            if (error == EAGAIN || error == EINTR || error == ECONNABORTED || error == EPROTO ||
                error == EPERM || error == ENETDOWN || error == EHOSTUNREACH || error == ENONET) {
                return true;
            }
            if (error == EMFILE || error == ENFILE || error == ENOBUFS || error == ENOMEM) {
                // Out of descriptors or memory: the waiting connection stays queued, so wait a
                // little instead of spinning on it; a stop still ends the wait.
                pollfd stopping{wakeUp, POLLIN, 0};
                poll(&stopping, 1, acceptBackOffMilliseconds);
                return true;
            }
            reportFailure(wakeUp, QStringLiteral("The static site server stopped accepting connections: %1.")
                                      .arg(QString::fromLocal8Bit(std::strerror(error))));
            return false;
        }
        const SiteStaticWaitingRoom::Waiting waiting{accepted, Clock::now(), order};
        if (startAtAccept(waiting)) {
            continue;
        }
        if (room) {
            room->admit(waiting.socket, waiting.acceptedAt, waiting.order);
        } else {
            fresh->watch(waiting);
        }
    }
    return true;
}

void SiteStaticServer::startReady(SiteStaticWaitingRoom &room, Clock::time_point now)
{
    while (room.hasReady()) {
        // A free place, or else the place of the oldest connection still sending its request
        // once it may give it up (taken only if this one needs a worker).
        const bool reserved = m_connections->reserve();
        if (!reserved && !m_connections->admission(now).open) {
            return;
        }
        const SiteStaticWaitingRoom::Waiting waiting = room.takeReady();
        std::optional<SiteStaticHandover> handover = answerAtOnce(*m_responder, waiting.socket);
        if (!handover) {
            if (reserved) {
                m_connections->release(false); // this loop is the one that waits for places
            }
            ::close(waiting.socket);
            continue;
        }
        handOver(waiting, now, std::move(*handover), reserved);
    }
}

bool SiteStaticServer::startAtAccept(const SiteStaticWaitingRoom::Waiting &accepted)
{
    const int socket = accepted.socket;
    const Clock::time_point now = accepted.acceptedAt;
    // Most clients send their request with the connection, so it is usually there already: seen
    // now, it needs no round through the waiting room. Only while a place can be had, so that
    // connections waiting for one keep their turn.
    if (m_connections->placesAwaited || !m_connections->reserve()) {
        return false;
    }
    std::optional<SiteStaticHandover> handover = answerAtOnce(*m_responder, socket);
    if (!handover) {
        m_connections->release(m_connections->placesAwaited);
        ::close(socket);
        return true;
    }
    if (handover->request.isEmpty() && !handover->response && handover->unsent.isEmpty()) {
        m_connections->release(m_connections->placesAwaited);
        return false; // nothing has arrived yet
    }
    handOver(accepted, now, std::move(*handover), true);
    return true;
}

void SiteStaticServer::handOver(const SiteStaticWaitingRoom::Waiting &accepted, Clock::time_point now,
                                SiteStaticHandover handover, bool reserved)
{
    const std::shared_ptr<Connection> connection = m_connections->add(accepted, now, reserved);
    if (!connection) {
        // Stopped, or the connection that was to give up its place was answered meanwhile.
        ::close(accepted.socket);
        return;
    }
    const std::uint64_t key = accepted.order;
    if (handover.response || !handover.unsent.isEmpty()) {
        connection->answering = true;
    }
    std::shared_ptr<const SiteStaticResponder> responder = m_responder;
    std::shared_ptr<SiteStaticConnections> connections = m_connections;
    m_workers->start([responder, connections, connection, key, handover = std::move(handover)] {
        serve(*responder, *connection, handover);
        // Its place is given back before the client sees the close, so a client that
        // reconnects at once finds it free.
        connections->remove(key);
        connection->close();
    });
}

void SiteStaticServer::reportFailure(int wakeUp, const QString &message)
{
    // Every loop meets a listener that failed for good; the first one to tell ends the others.
    if (m_failed.exchange(true)) {
        return;
    }
    const std::uint64_t one = 1;
    [[maybe_unused]] const ssize_t written = write(wakeUp, &one, sizeof one);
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
