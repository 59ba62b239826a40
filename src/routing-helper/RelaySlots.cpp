#include "routing-helper/RelaySlots.h"

#include <algorithm>

namespace kiv::routing {

namespace {

std::chrono::steady_clock::rep nowTicks() noexcept
{
    return std::chrono::steady_clock::now().time_since_epoch().count();
}

} // namespace

RelaySlot::RelaySlot(std::size_t listener, std::uint64_t source, std::uint64_t owner)
    : m_listener(listener)
    , m_source(source)
    , m_owner(owner)
    , m_lastActivity(nowTicks())
{}

void RelaySlot::touch() noexcept
{
    m_lastActivity.store(nowTicks(), std::memory_order_relaxed);
}

bool RelaySlot::isReclaimed() const noexcept
{
    return m_reclaimed.load(std::memory_order_acquire);
}

RelaySlots::RelaySlots(std::size_t capacity)
    : m_capacity(capacity)
{}

std::size_t RelaySlots::addListener(std::chrono::milliseconds reclaimIdleAfter, std::size_t placesPerSource,
                                    std::size_t placesPerOwner)
{
    const std::lock_guard lock(m_mutex);
    m_listeners.push_back(Listener{reclaimIdleAfter, placesPerSource, placesPerOwner, {}});
    return m_listeners.size() - 1;
}

std::shared_ptr<RelaySlot> RelaySlots::acquire(std::size_t listener, std::uint64_t source,
                                               std::uint64_t owner)
{
    const std::lock_guard lock(m_mutex);
    if (listener >= m_listeners.size()) {
        return nullptr;
    }
    Listener &own = m_listeners[listener];
    // A source at its share gets nothing, not even the place of its own oldest work: a flood
    // then costs one look here per datagram, and never a worker.
    const auto fromSource = std::count_if(own.active.begin(), own.active.end(),
                                          [source](const auto &slot) { return slot->m_source == source; });
    if (own.placesPerSource > 0 && static_cast<std::size_t>(fromSource) >= own.placesPerSource) {
        return nullptr;
    }
    // Likewise an owner at its share, however many sockets it sends from.
    const auto fromOwner = std::count_if(own.active.begin(), own.active.end(),
                                         [owner](const auto &slot) { return slot->m_owner == owner; });
    if (own.placesPerOwner > 0 && static_cast<std::size_t>(fromOwner) >= own.placesPerOwner) {
        return nullptr;
    }
    // Half of the budget is reserved, in equal parts, for the listeners; the rest is taken by
    // whoever needs it first. A place is free for this listener when it is within its own
    // reserve, or when taking it still leaves every other listener the unused part of its own.
    const std::size_t reserve = std::max<std::size_t>(1, m_capacity / (2 * m_listeners.size()));
    std::size_t taken = 0;
    std::size_t keptForOthers = 0;
    for (std::size_t index = 0; index < m_listeners.size(); ++index) {
        const std::size_t held = m_listeners[index].active.size();
        taken += held;
        if (index != listener && held < reserve) {
            keptForOthers += reserve - held;
        }
    }
    const bool free =
        taken < m_capacity && (own.active.size() < reserve || m_capacity - taken > keptForOthers);
    if (!free) {
        // Only the listener's own work can give way: what the others hold stays theirs.
        const auto idlest =
            std::min_element(own.active.begin(), own.active.end(), [](const auto &a, const auto &b) {
                return a->m_lastActivity.load(std::memory_order_relaxed) <
                       b->m_lastActivity.load(std::memory_order_relaxed);
            });
        if (idlest == own.active.end()) {
            return nullptr;
        }
        const std::chrono::steady_clock::duration idle(
            nowTicks() - (*idlest)->m_lastActivity.load(std::memory_order_relaxed));
        if (idle < own.reclaimIdleAfter) {
            return nullptr;
        }
        // Its worker notices within one poll interval and ends; the place is already ours.
        (*idlest)->m_reclaimed.store(true, std::memory_order_release);
        own.active.erase(idlest);
    }
    auto slot = std::make_shared<RelaySlot>(listener, source, owner);
    own.active.push_back(slot);
    return slot;
}

void RelaySlots::release(const std::shared_ptr<RelaySlot> &slot)
{
    const std::lock_guard lock(m_mutex);
    std::vector<std::shared_ptr<RelaySlot>> &active = m_listeners[slot->m_listener].active;
    const auto found = std::find(active.begin(), active.end(), slot);
    if (found != active.end()) {
        active.erase(found);
    }
}

} // namespace kiv::routing
