#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>
#include <vector>

namespace kiv::routing {

/// One relayed connection or query holding a place in the relay's budget. Touched whenever
/// bytes move; asked by its worker whether its place was handed to newer work.
class RelaySlot
{
public:
    RelaySlot();
    void touch() noexcept;
    bool isReclaimed() const noexcept;

private:
    friend class RelaySlots;
    std::atomic<std::chrono::steady_clock::rep> m_lastActivity;
    std::atomic<bool> m_reclaimed = false;
};

/// The relay's bounded set of places for concurrent work, shared by all of its listeners.
/// When every place is taken, the place of the slot that has moved no byte for the longest time
/// (at least `reclaimIdleAfter`) goes to the new work, so idle or trickling connections cannot
/// keep new clients out until their idle time-out; busy connections are never displaced.
/// Safe to use from any thread.
class RelaySlots
{
public:
    RelaySlots(std::size_t capacity, std::chrono::milliseconds reclaimIdleAfter);

    /// A place for new work, or null when every place is taken by recently active work.
    std::shared_ptr<RelaySlot> acquire();
    /// Gives the place back; a slot whose place was reclaimed gives nothing back.
    void release(const std::shared_ptr<RelaySlot> &slot);

private:
    std::mutex m_mutex;
    const std::size_t m_capacity;
    const std::chrono::milliseconds m_reclaimIdleAfter;
    std::vector<std::shared_ptr<RelaySlot>> m_active;
};

} // namespace kiv::routing
