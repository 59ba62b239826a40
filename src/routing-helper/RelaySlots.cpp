#include "routing-helper/RelaySlots.h"

#include <algorithm>

namespace kiv::routing {

namespace {

std::chrono::steady_clock::rep nowTicks() noexcept
{
    return std::chrono::steady_clock::now().time_since_epoch().count();
}

} // namespace

RelaySlot::RelaySlot()
    : m_lastActivity(nowTicks())
{}

void RelaySlot::touch() noexcept
{
    m_lastActivity.store(nowTicks(), std::memory_order_relaxed);
}

bool RelaySlot::isReclaimed() const noexcept
{
    return m_reclaimed.load(std::memory_order_acquire);
}

RelaySlots::RelaySlots(std::size_t capacity, std::chrono::milliseconds reclaimIdleAfter)
    : m_capacity(capacity)
    , m_reclaimIdleAfter(reclaimIdleAfter)
{
    m_active.reserve(capacity);
}

std::shared_ptr<RelaySlot> RelaySlots::acquire()
{
    const std::lock_guard lock(m_mutex);
    if (m_active.size() >= m_capacity) {
        const auto idlest =
            std::min_element(m_active.begin(), m_active.end(), [](const auto &a, const auto &b) {
                return a->m_lastActivity.load(std::memory_order_relaxed) <
                       b->m_lastActivity.load(std::memory_order_relaxed);
            });
        if (idlest == m_active.end()) {
            return nullptr; // a relay without any place
        }
        const std::chrono::steady_clock::duration idle(
            nowTicks() - (*idlest)->m_lastActivity.load(std::memory_order_relaxed));
        if (idle < m_reclaimIdleAfter) {
            return nullptr;
        }
        // Its worker notices within one poll interval and ends; the place is already ours.
        (*idlest)->m_reclaimed.store(true, std::memory_order_release);
        m_active.erase(idlest);
    }
    auto slot = std::make_shared<RelaySlot>();
    m_active.push_back(slot);
    return slot;
}

void RelaySlots::release(const std::shared_ptr<RelaySlot> &slot)
{
    const std::lock_guard lock(m_mutex);
    const auto found = std::find(m_active.begin(), m_active.end(), slot);
    if (found != m_active.end()) {
        m_active.erase(found);
    }
}

} // namespace kiv::routing
