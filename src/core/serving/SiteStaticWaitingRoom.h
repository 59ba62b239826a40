#pragma once

#include <poll.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <vector>

namespace kiv {

/// The accepted connections of a static site server that hold no worker yet. A worker goes only
/// to a connection whose request has begun (a byte has arrived, or the peer closed), so clients
/// that connect and say nothing never take a place of those that ask; they wait here, and when
/// the room is full the one that has said nothing for longest gives way to the newcomer. A
/// connection that says nothing within the first-byte deadline is closed, as is one that waited
/// for a worker past the whole exchange's deadline. Owns and closes every socket it holds. Not
/// safe for threads by itself: the server's accept loops use it under one lock.
class SiteStaticWaitingRoom
{
public:
    using Clock = std::chrono::steady_clock;

    /// Enough for a burst far beyond the workers, few enough that a flood of connections to
    /// several sites leaves the app descriptors under the usual limit of 1,024.
    static constexpr std::size_t largestCount = 128;

    struct Waiting
    {
        int socket = -1;
        Clock::time_point acceptedAt;
        /// The accept order: several loops accept, and the one stamped first may be admitted last.
        std::uint64_t order = 0;
    };

    SiteStaticWaitingRoom(Clock::duration firstByteDeadline, Clock::duration exchangeDeadline);
    ~SiteStaticWaitingRoom();
    SiteStaticWaitingRoom(const SiteStaticWaitingRoom &) = delete;
    SiteStaticWaitingRoom &operator=(const SiteStaticWaitingRoom &) = delete;

    /// Takes a socket accepted at `now` as the `order`th. In a full room, the connections whose
    /// request has begun meanwhile are noted first; then the oldest silent one (perhaps this one,
    /// when others accepted after it came in first) is closed, or, when none is silent, the one
    /// that has waited for a worker longest.
    void admit(int socket, Clock::time_point now, std::uint64_t order);
    /// Closes the connections past their deadlines.
    void closeExpired(Clock::time_point now);
    /// The earliest deadline of a waiting connection.
    std::optional<Clock::time_point> nextDeadline() const;

    /// Appends a poll entry for each silent connection; `noteSpoken` then takes the results,
    /// starting at the first of them, before anything else changes the room.
    void watch(std::vector<pollfd> &entries) const;
    void noteSpoken(const pollfd *results);

    bool hasReady() const { return !m_ready.empty(); }
    /// The connection that has waited longest for a worker, handed over with its socket.
    Waiting takeReady();

private:
    void noteSpokenNow();

    const Clock::duration m_firstByteDeadline;
    const Clock::duration m_exchangeDeadline;
    std::vector<Waiting> m_silent; ///< in accept order
    std::deque<Waiting> m_ready;   ///< in accept order
};

} // namespace kiv
