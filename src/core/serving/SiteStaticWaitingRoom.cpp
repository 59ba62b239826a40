#include "core/serving/SiteStaticWaitingRoom.h"

#include <unistd.h>

#include <algorithm>

namespace kiv {

namespace {

bool isAcceptedBefore(const SiteStaticWaitingRoom::Waiting &first,
                      const SiteStaticWaitingRoom::Waiting &second)
{
    return first.order < second.order;
}

} // namespace

SiteStaticWaitingRoom::SiteStaticWaitingRoom(Clock::duration firstByteDeadline,
                                             Clock::duration exchangeDeadline)
    : m_firstByteDeadline(firstByteDeadline)
    , m_exchangeDeadline(exchangeDeadline)
{}

SiteStaticWaitingRoom::~SiteStaticWaitingRoom()
{
    for (const Waiting &waiting : m_silent) {
        ::close(waiting.socket);
    }
    for (const Waiting &waiting : m_ready) {
        ::close(waiting.socket);
    }
}

void SiteStaticWaitingRoom::admit(int socket, Clock::time_point now, std::uint64_t order)
{
    if (m_silent.size() + m_ready.size() >= largestCount) {
        // A request that arrived since the last look must not be taken for silence.
        noteSpokenNow();
    }
    const Waiting waiting{socket, now, order};
    m_silent.insert(std::upper_bound(m_silent.begin(), m_silent.end(), waiting, isAcceptedBefore), waiting);
    if (m_silent.size() + m_ready.size() > largestCount) {
        // When this one is the only silent one, the longest waiting for a worker gives way.
        if (m_silent.size() > 1 || m_ready.empty()) {
            ::close(m_silent.front().socket);
            m_silent.erase(m_silent.begin());
        } else {
            ::close(m_ready.front().socket);
            m_ready.pop_front();
        }
    }
}

void SiteStaticWaitingRoom::closeExpired(Clock::time_point now)
{
    std::erase_if(m_silent, [&](const Waiting &waiting) {
        if (waiting.acceptedAt + m_firstByteDeadline > now) {
            return false;
        }
        ::close(waiting.socket);
        return true;
    });
    while (!m_ready.empty() && m_ready.front().acceptedAt + m_exchangeDeadline <= now) {
        ::close(m_ready.front().socket);
        m_ready.pop_front();
    }
}

std::optional<SiteStaticWaitingRoom::Clock::time_point> SiteStaticWaitingRoom::nextDeadline() const
{
    std::optional<Clock::time_point> next;
    if (!m_silent.empty()) {
        next = m_silent.front().acceptedAt + m_firstByteDeadline;
    }
    if (!m_ready.empty()) {
        const Clock::time_point ready = m_ready.front().acceptedAt + m_exchangeDeadline;
        next = next ? std::min(*next, ready) : ready;
    }
    return next;
}

void SiteStaticWaitingRoom::watch(std::vector<pollfd> &entries) const
{
    for (const Waiting &waiting : m_silent) {
        entries.push_back({waiting.socket, POLLIN, 0});
    }
}

void SiteStaticWaitingRoom::noteSpoken(const pollfd *results)
{
    std::size_t index = 0;
    std::vector<Waiting> stillSilent;
    stillSilent.reserve(m_silent.size());
    for (const Waiting &waiting : m_silent) {
        // A close or an error counts too: the worker sees it at once and gives the place back.
        if (results[index++].revents != 0) {
            m_ready.push_back(waiting);
        } else {
            stillSilent.push_back(waiting);
        }
    }
    m_silent = std::move(stillSilent);
    // Accept order stays the order of the ready ones, so the longest waiting goes first.
    std::sort(m_ready.begin(), m_ready.end(), isAcceptedBefore);
}

SiteStaticWaitingRoom::Waiting SiteStaticWaitingRoom::takeReady()
{
    const Waiting waiting = m_ready.front();
    m_ready.pop_front();
    return waiting;
}

void SiteStaticWaitingRoom::noteSpokenNow()
{
    std::vector<pollfd> entries;
    watch(entries);
    if (!entries.empty() && ::poll(entries.data(), entries.size(), 0) > 0) {
        noteSpoken(entries.data());
    }
}

} // namespace kiv
