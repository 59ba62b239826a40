#include "routing-helper/LoopbackRelay.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <utility>
#include <vector>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include "routing-helper/Descriptor.h"
#include "routing-helper/HelperError.h"
#include "routing-helper/RelaySlots.h"
#include "routing-helper/TargetOwnerCheck.h"
#include "routing-helper/WorkerPool.h"

namespace kiv::routing {

namespace {

using Clock = std::chrono::steady_clock;

constexpr int pollIntervalMilliseconds = 200;
constexpr std::size_t bufferLimit = 65536;
constexpr std::size_t readLimit = 16384;
constexpr std::size_t datagramLimit = 4096;
constexpr int answerPasses = 10; // 10 polls of 200 ms: a query waits 2 s for its answer
constexpr const char *startRefused =
    "The helper only accepts loopback sockets and unprivileged fixed destinations.";

sockaddr_in loopbackAddress(std::uint16_t port)
{
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return address;
}

bool isLoopbackAddress(const sockaddr_in &address, socklen_t length)
{
    return length == sizeof address && address.sin_family == AF_INET &&
           address.sin_addr.s_addr == htonl(INADDR_LOOPBACK);
}

bool waitReadable(int descriptor)
{
    pollfd entry{descriptor, POLLIN, 0};
    return ::poll(&entry, 1, pollIntervalMilliseconds) > 0;
}

/// Bytes read from one side and not yet sent to the other, at most `bufferLimit` of them. The
/// storage is left uninitialised so that only the pages a connection really uses are touched.
class RelayBuffer
{
public:
    RelayBuffer()
        : m_storage(std::make_unique_for_overwrite<char[]>(bufferLimit))
    {}

    std::size_t size() const { return m_end - m_begin; }
    bool empty() const { return m_begin == m_end; }
    bool isFull() const { return size() >= bufferLimit; }

    /// One receive of at most the free room and never more than `readLimit` bytes.
    ssize_t receiveFrom(int descriptor)
    {
        const std::size_t wanted = std::min(bufferLimit - size(), readLimit);
        if (bufferLimit - m_end < wanted) {
            std::memmove(m_storage.get(), m_storage.get() + m_begin, size());
            m_end -= m_begin;
            m_begin = 0;
        }
        const ssize_t received = ::recv(descriptor, m_storage.get() + m_end, wanted, 0);
        if (received > 0) {
            m_end += static_cast<std::size_t>(received);
        }
        return received;
    }

    /// One send of everything buffered.
    ssize_t sendTo(int descriptor)
    {
        const ssize_t sent = ::send(descriptor, m_storage.get() + m_begin, size(), MSG_NOSIGNAL);
        if (sent > 0) {
            m_begin += static_cast<std::size_t>(sent);
            if (m_begin == m_end) {
                m_begin = m_end = 0;
            }
        }
        return sent;
    }

private:
    std::unique_ptr<char[]> m_storage;
    std::size_t m_begin = 0;
    std::size_t m_end = 0;
};

bool isTransient(int error)
{
    return error == EAGAIN || error == EWOULDBLOCK || error == EINTR;
}

} // namespace

struct RelayState
{
    explicit RelayState(const RelaySettings &relaySettings)
        : settings(relaySettings)
        , slots(relaySettings.maxWorkers)
        , owners(relaySettings.targetOwner)
        , pool(WorkerPool::create())
    {}

    bool isStopped() const { return stopped.load(std::memory_order_acquire); }
    bool shouldEnd(const RelaySlot &slot) const { return isStopped() || slot.isReclaimed(); }

    void enterWorker()
    {
        const std::lock_guard lock(workersMutex);
        ++workers;
    }

    void leaveWorker()
    {
        const std::lock_guard lock(workersMutex);
        if (--workers == 0) {
            workersEnded.notify_all();
        }
    }

    const RelaySettings settings;
    std::atomic<bool> stopped = false;
    std::mutex workersMutex;
    std::condition_variable workersEnded;
    std::size_t workers = 0;
    RelaySlots slots;
    TargetOwnerCheck owners;
    std::shared_ptr<WorkerPool> pool;
};

namespace {

using StateRef = std::shared_ptr<RelayState>;

/// A place in the relay's budget, given back when the work that holds it ends.
class SlotHold
{
public:
    SlotHold(StateRef state, std::size_t listener, std::uint64_t source = 0, std::uint64_t owner = 0)
        : m_state(std::move(state))
        , m_slot(m_state->slots.acquire(listener, source, owner))
    {}
    SlotHold(SlotHold &&) noexcept = default;
    SlotHold(const SlotHold &) = delete;
    SlotHold &operator=(const SlotHold &) = delete;
    SlotHold &operator=(SlotHold &&) = delete;
    ~SlotHold()
    {
        if (m_slot) {
            m_state->slots.release(m_slot);
        }
    }

    explicit operator bool() const { return m_slot != nullptr; }
    RelaySlot &slot() const { return *m_slot; }

private:
    StateRef m_state;
    std::shared_ptr<RelaySlot> m_slot;
};

/// Runs `work` on a thread of the relay's pool, counted among the relay's workers until the work
/// and everything it holds are gone. False when no thread could take it; `work` is dropped then.
template <typename Work> bool runCounted(const StateRef &state, Work work)
{
    state->enterWorker();
    // The pool's jobs are copyable; the work (descriptors, a place in the budget) is not.
    auto shared = std::make_shared<Work>(std::move(work));
    const bool queued = state->pool->run([state, shared = std::move(shared)]() mutable {
        (*shared)();
        shared.reset();
        state->leaveWorker();
    });
    if (!queued) {
        state->leaveWorker();
    }
    return queued;
}

/// A socket connected to 127.0.0.1 at `port`, or nothing. The TCP connect waits at most the
/// relay's connect time-out, polling so that a stop is noticed.
Descriptor connectUpstream(const RelayState &shared, const RelaySlot &slot, int type, std::uint16_t port)
{
    Descriptor upstream(::socket(AF_INET, type | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (!upstream) {
        return {};
    }
    const sockaddr_in target = loopbackAddress(port);
    if (::connect(upstream.get(), reinterpret_cast<const sockaddr *>(&target), sizeof target) == 0) {
        return upstream;
    }
    if (errno != EINPROGRESS) {
        return {};
    }
    const Clock::time_point deadline = Clock::now() + shared.settings.connectTimeout;
    while (!shared.shouldEnd(slot)) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0) {
            return {};
        }
        pollfd entry{upstream.get(), POLLOUT, 0};
        if (::poll(&entry, 1,
                   static_cast<int>(std::min<long long>(left.count(), pollIntervalMilliseconds))) == 1) {
            int error = 0;
            socklen_t length = sizeof error;
            if (::getsockopt(upstream.get(), SOL_SOCKET, SO_ERROR, &error, &length) != 0 || error != 0) {
                return {};
            }
            return upstream;
        }
    }
    return {};
}

/// The poll entry of one side of a connection. A side that waits for nothing is left out (a
/// negative descriptor): poll reports a hang-up even when no event was asked for, and a side
/// whose buffer is full could then never be waited on, turning the loop into a busy one.
pollfd tcpEntry(int descriptor, bool ended, const RelayBuffer &incoming, const RelayBuffer &outgoing)
{
    short events = 0;
    if (!ended && !incoming.isFull()) {
        events |= POLLIN;
    }
    if (!outgoing.empty()) {
        events |= POLLOUT;
    }
    return pollfd{events == 0 ? -1 : descriptor, events, 0};
}

/// Sends what `outgoing` holds in one call. False when the connection must end.
template <typename OnActivity> bool sendBuffered(RelayBuffer &outgoing, int descriptor, OnActivity onActivity)
{
    if (outgoing.empty()) {
        return true;
    }
    const ssize_t sent = outgoing.sendTo(descriptor);
    if (sent > 0) {
        onActivity();
        return true;
    }
    return sent == 0 || isTransient(errno);
}

/// One side's share of a pass: read into `incoming`, then send `outgoing`. False when the
/// connection must end.
template <typename OnActivity>
bool moveBytes(const pollfd &entry, RelayBuffer &incoming, RelayBuffer &outgoing, bool &ended,
               OnActivity onActivity)
{
    if ((entry.revents & (POLLIN | POLLHUP)) != 0 && !incoming.isFull()) {
        const ssize_t received = incoming.receiveFrom(entry.fd);
        if (received > 0) {
            onActivity();
        } else if (received == 0) {
            ended = true;
        } else if (!isTransient(errno)) {
            return false;
        }
    }
    return (entry.revents & POLLOUT) == 0 || sendBuffered(outgoing, entry.fd, onActivity);
}

void relayTCP(RelayState &shared, RelaySlot &slot, int client, std::uint16_t targetPort)
{
    const Descriptor upstream = connectUpstream(shared, slot, SOCK_STREAM, targetPort);
    if (!upstream || !shared.owners.admits(upstream.get(), targetPort)) {
        return;
    }
    RelayBuffer toUpstream;
    RelayBuffer toClient;
    bool clientEnded = false;
    bool upstreamEnded = false;
    bool upstreamShut = false;
    bool clientShut = false;
    Clock::time_point lastActivity = Clock::now();
    const auto onActivity = [&] {
        lastActivity = Clock::now();
        slot.touch();
    };
    while (!shared.shouldEnd(slot)) {
        if (Clock::now() - lastActivity >= shared.settings.idleTimeout) {
            return;
        }
        // A half-closed request still gets its whole answer: the end is passed on only after
        // the bytes before it.
        if (clientEnded && toUpstream.empty() && !upstreamShut) {
            ::shutdown(upstream.get(), SHUT_WR);
            upstreamShut = true;
        }
        if (upstreamEnded && toClient.empty()) {
            if (!clientShut) {
                ::shutdown(client, SHUT_WR);
                clientShut = true;
            }
            if (clientEnded && toUpstream.empty()) {
                return;
            }
        }
        pollfd entries[2] = {
            tcpEntry(client, clientEnded, toUpstream, toClient),
            tcpEntry(upstream.get(), upstreamEnded, toClient, toUpstream),
        };
        if (::poll(entries, 2, pollIntervalMilliseconds) <= 0) {
            continue;
        }
        if (((entries[0].revents | entries[1].revents) & (POLLERR | POLLNVAL)) != 0) {
            return;
        }
        if (!moveBytes(entries[0], toUpstream, toClient, clientEnded, onActivity) ||
            !moveBytes(entries[1], toClient, toUpstream, upstreamEnded, onActivity)) {
            return;
        }
        // Bytes read in this pass go out at once when the other side can take them, rather than
        // a poll round later: that round is most of the latency a relayed request adds.
        if (!sendBuffered(toUpstream, upstream.get(), onActivity) ||
            !sendBuffered(toClient, client, onActivity)) {
            return;
        }
    }
}

void relayUDP(RelayState &shared, RelaySlot &slot, int answerThrough, const std::vector<char> &query,
              const sockaddr_in &sender, std::uint16_t targetPort)
{
    const Descriptor upstream = connectUpstream(shared, slot, SOCK_DGRAM, targetPort);
    if (!upstream || !shared.owners.admits(upstream.get(), targetPort)) {
        return;
    }
    if (::send(upstream.get(), query.data(), query.size(), MSG_NOSIGNAL) !=
        static_cast<ssize_t>(query.size())) {
        return;
    }
    for (int pass = 0; pass < answerPasses && !shared.shouldEnd(slot); ++pass) {
        if (!waitReadable(upstream.get())) {
            continue;
        }
        // Only the first answer is relayed; a refused port (ICMP) also ends the wait here.
        std::array<char, datagramLimit + 1> answer;
        const ssize_t received = ::recv(upstream.get(), answer.data(), answer.size(), MSG_DONTWAIT);
        if (received >= 1 && received <= static_cast<ssize_t>(datagramLimit)) {
            ::sendto(answerThrough, answer.data(), static_cast<std::size_t>(received), MSG_NOSIGNAL,
                     reinterpret_cast<const sockaddr *>(&sender), sizeof sender);
        }
        return;
    }
}

void serveTCP(const StateRef &shared, int listenerDescriptor, std::size_t listenerNumber,
              std::uint16_t targetPort)
{
    const Descriptor listener(listenerDescriptor);
    while (!shared->isStopped()) {
        if (!waitReadable(listener.get())) {
            continue;
        }
        Descriptor client(::accept4(listener.get(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC));
        if (!client) {
            continue;
        }
        SlotHold hold(shared, listenerNumber);
        if (!hold) {
            continue; // every place of this listener is busy: the client is closed at once
        }
        runCounted(shared, [shared, client = std::move(client), hold = std::move(hold), targetPort] {
            relayTCP(*shared, hold.slot(), client.get(), targetPort);
        });
    }
}

/// The owners of the sockets that send to one UDP listener, looked up in the kernel's socket
/// tables and kept for a moment, so a flood costs one look-up per socket rather than per
/// datagram. A socket whose owner cannot be found counts as one unknown owner.
class SenderOwners
{
public:
    explicit SenderOwners(int listener)
    {
        socklen_t length = sizeof m_listener;
        ::getsockname(listener, reinterpret_cast<sockaddr *>(&m_listener), &length);
    }

    std::uint64_t ownerOf(const sockaddr_in &sender, std::uint64_t source)
    {
        const Clock::time_point now = Clock::now();
        if (const auto known = m_known.find(source); known != m_known.end() && known->second.until > now) {
            return known->second.owner;
        }
        if (m_known.size() >= largestCount) {
            m_known.clear();
        }
        const std::optional<uid_t> owner = datagramSenderOwner(m_listener, sender);
        const std::uint64_t key = owner ? std::uint64_t{*owner} : unknownOwner;
        m_known[source] = Entry{key, now + keptFor};
        return key;
    }

private:
    using Clock = std::chrono::steady_clock;
    /// A port freed and taken by another user's socket is counted for the old owner this long.
    static constexpr auto keptFor = std::chrono::seconds(1);
    static constexpr std::size_t largestCount = 4096;
    /// Above every uid.
    static constexpr std::uint64_t unknownOwner = std::uint64_t{1} << 32;
    struct Entry
    {
        std::uint64_t owner = 0;
        Clock::time_point until;
    };
    sockaddr_in m_listener{};
    std::unordered_map<std::uint64_t, Entry> m_known;
};

void serveUDP(const StateRef &shared, int listenerDescriptor, std::size_t listenerNumber,
              std::uint16_t targetPort)
{
    const Descriptor listener(listenerDescriptor);
    SenderOwners owners(listener.get());
    std::array<char, datagramLimit + 1> datagram;
    while (!shared->isStopped()) {
        if (!waitReadable(listener.get())) {
            continue;
        }
        sockaddr_in sender{};
        socklen_t senderLength = sizeof sender;
        const ssize_t received = ::recvfrom(listener.get(), datagram.data(), datagram.size(), MSG_DONTWAIT,
                                            reinterpret_cast<sockaddr *>(&sender), &senderLength);
        // Only queries of this machine's loopback address, of a size that fits, are relayed.
        if (received < 1 || received > static_cast<ssize_t>(datagramLimit) ||
            !isLoopbackAddress(sender, senderLength)) {
            continue;
        }
        const std::uint64_t source =
            (std::uint64_t{ntohl(sender.sin_addr.s_addr)} << 16) | ntohs(sender.sin_port);
        SlotHold hold(shared, listenerNumber, source, owners.ownerOf(sender, source));
        if (!hold) {
            continue;
        }
        // The worker answers through its own descriptor, so the listener can close meanwhile.
        Descriptor answerThrough(::fcntl(listener.get(), F_DUPFD_CLOEXEC, 0));
        if (!answerThrough) {
            continue;
        }
        std::vector<char> query(datagram.data(), datagram.data() + received);
        runCounted(shared, [shared, hold = std::move(hold), answerThrough = std::move(answerThrough),
                            query = std::move(query), sender, targetPort] {
            relayUDP(*shared, hold.slot(), answerThrough.get(), query, sender, targetPort);
        });
    }
}

} // namespace

LoopbackRelay::LoopbackRelay(RelaySettings settings)
    : m_state(std::make_shared<RelayState>(settings))
{}

LoopbackRelay::~LoopbackRelay()
{
    stop();
    waitForShutdown(std::chrono::seconds(3));
}

void LoopbackRelay::start(int listener, std::uint16_t targetPort, Transport transport)
{
    sockaddr_in address{};
    socklen_t length = sizeof address;
    if (::getsockname(listener, reinterpret_cast<sockaddr *>(&address), &length) != 0 ||
        !isLoopbackAddress(address, length) || targetPort <= 1023) {
        throw HelperError(startRefused, 1);
    }
    // A connection reset between poll and accept must not leave the loop blocked in accept.
    const int flags = ::fcntl(listener, F_GETFL);
    if (flags < 0 || ::fcntl(listener, F_SETFL, flags | O_NONBLOCK) != 0) {
        throw HelperError(startRefused, 1);
    }
    // A query waits for one answer, so an unanswered one is reclaimed much sooner than an idle
    // connection, which may be a browser's kept-alive one.
    // Each TCP connection has a source port of its own, so only queries are bounded by source
    // and by owner.
    const std::size_t listenerNumber = transport == Transport::tcp
                                           ? m_state->slots.addListener(m_state->settings.reclaimIdleAfter)
                                           : m_state->slots.addListener(m_state->settings.reclaimQueryAfter,
                                                                        m_state->settings.queriesPerSource,
                                                                        m_state->settings.queriesPerOwner);
    const bool started =
        runCounted(m_state, [shared = m_state, listener, listenerNumber, targetPort, transport] {
            if (transport == Transport::tcp) {
                serveTCP(shared, listener, listenerNumber, targetPort);
            } else {
                serveUDP(shared, listener, listenerNumber, targetPort);
            }
        });
    if (!started) {
        throw HelperError("The relay could not start a thread for its listener.", EAGAIN);
    }
}

void LoopbackRelay::stop()
{
    m_state->stopped.store(true, std::memory_order_release);
}

bool LoopbackRelay::waitForShutdown(std::chrono::milliseconds timeout)
{
    std::unique_lock lock(m_state->workersMutex);
    return m_state->workersEnded.wait_for(lock, timeout, [this] { return m_state->workers == 0; });
}

} // namespace kiv::routing
