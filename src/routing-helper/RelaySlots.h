#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

namespace kiv::routing {

/// One relayed connection or query holding a place in the relay's budget. Touched whenever
/// bytes move; asked by its worker whether its place was handed to newer work.
class RelaySlot
{
public:
    RelaySlot(std::size_t listener, std::uint64_t source, std::uint64_t owner = 0);
    void touch() noexcept;
    bool isReclaimed() const noexcept;

private:
    friend class RelaySlots;
    const std::size_t m_listener;
    const std::uint64_t m_source;
    const std::uint64_t m_owner;
    std::atomic<std::chrono::steady_clock::rep> m_lastActivity;
    std::atomic<bool> m_reclaimed = false;
};

/// The relay's bounded set of places for concurrent work, shared by its listeners so that work
/// on one port (a flood of UDP queries, say) can never take every place of another: half of the
/// places are reserved in equal parts for the listeners, and a listener takes places beyond its
/// reserve only while the unused reserves of the others stay free. When a listener finds no
/// free place, the place of its own work that has moved no byte for the longest time (at least
/// the listener's `reclaimIdleAfter`) goes to the new work, so idle or trickling connections and
/// unanswered queries cannot keep new work out for long; work that moved bytes recently is never
/// displaced. A listener may also bound the places one source (a sender's address and port)
/// holds at a time, so a flood from one socket leaves the listener's other places to other
/// senders, and the places one owner (the local user whose sockets send) holds over all its
/// sources, so a flood from many sockets of one user leaves the rest to the others. Safe to use
/// from any thread.
class RelaySlots
{
public:
    explicit RelaySlots(std::size_t capacity);

    /// Adds a listener and gives its number. The reserves are recomputed; work that others
    /// already hold in a new listener's reserve keeps its places until it ends. With a
    /// `placesPerSource` above 0, one source holds at most that many of its places; with a
    /// `placesPerOwner` above 0, one owner at most that many.
    std::size_t addListener(std::chrono::milliseconds reclaimIdleAfter, std::size_t placesPerSource = 0,
                            std::size_t placesPerOwner = 0);
    /// A place for new work of `listener` from `source` of `owner`, or null when that source or
    /// owner already holds its share, or none is free and the listener's own work all moved
    /// bytes recently.
    std::shared_ptr<RelaySlot> acquire(std::size_t listener, std::uint64_t source = 0,
                                       std::uint64_t owner = 0);
    /// Gives the place back; a slot whose place was reclaimed gives nothing back.
    void release(const std::shared_ptr<RelaySlot> &slot);

private:
    struct Listener
    {
        std::chrono::milliseconds reclaimIdleAfter;
        std::size_t placesPerSource = 0;
        std::size_t placesPerOwner = 0;
        std::vector<std::shared_ptr<RelaySlot>> active;
    };

    std::mutex m_mutex;
    const std::size_t m_capacity;
    std::vector<Listener> m_listeners;
};

} // namespace kiv::routing
