#include "core/foundation/CancellationToken.h"

#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>
#include <utility>

#include "core/foundation/CancellationError.h"

namespace kiv {

struct CancellationState
{
    std::mutex mutex;
    bool cancelled = false;
    std::uint64_t nextId = 1;
    std::map<std::uint64_t, std::function<void()>> callbacks;
    // While cancel() runs callbacks outside the lock, this names the running thread so that an
    // unregistering Registration can wait for the callback to finish (or skip waiting when the
    // callback itself drops its registration).
    std::thread::id runningThread;
    std::uint64_t runningId = 0;
    std::condition_variable_any finished;
};

CancellationToken::CancellationToken()
    : m_state(std::make_shared<CancellationState>())
{}

void CancellationToken::cancel() const
{
    std::unique_lock lock(m_state->mutex);
    if (m_state->cancelled) {
        return;
    }
    m_state->cancelled = true;
    while (!m_state->callbacks.empty()) {
        auto node = m_state->callbacks.extract(m_state->callbacks.begin());
        m_state->runningThread = std::this_thread::get_id();
        m_state->runningId = node.key();
        lock.unlock();
        node.mapped()();
        lock.lock();
        m_state->runningId = 0;
        m_state->runningThread = {};
        m_state->finished.notify_all();
    }
}

bool CancellationToken::isCancelled() const
{
    std::lock_guard lock(m_state->mutex);
    return m_state->cancelled;
}

void CancellationToken::rethrowUnlessCancelled() const
{
    throwIfCancelled();
    throw;
}

void CancellationToken::throwIfCancelled() const
{
    if (isCancelled()) {
        throw CancellationError();
    }
}

CancellationToken::Registration CancellationToken::onCancel(std::function<void()> callback) const
{
    std::unique_lock lock(m_state->mutex);
    if (m_state->cancelled) {
        lock.unlock();
        callback();
        return {};
    }
    const std::uint64_t id = m_state->nextId++;
    m_state->callbacks.emplace(id, std::move(callback));
    return Registration(m_state, id);
}

CancellationToken::Registration::Registration(std::shared_ptr<CancellationState> state, std::uint64_t id)
    : m_state(std::move(state))
    , m_id(id)
{}

CancellationToken::Registration::Registration(Registration &&other) noexcept
    : m_state(std::move(other.m_state))
    , m_id(std::exchange(other.m_id, 0))
{}

CancellationToken::Registration &CancellationToken::Registration::operator=(Registration &&other) noexcept
{
    if (this != &other) {
        reset();
        m_state = std::move(other.m_state);
        m_id = std::exchange(other.m_id, 0);
    }
    return *this;
}

CancellationToken::Registration::~Registration()
{
    reset();
}

void CancellationToken::Registration::reset()
{
    if (!m_state) {
        return;
    }
    std::unique_lock lock(m_state->mutex);
    m_state->callbacks.erase(m_id);
    // The callback may be running right now on another thread; its captures must stay valid
    // until it returns.
    m_state->finished.wait(lock, [&] {
        return m_state->runningId != m_id || m_state->runningThread == std::this_thread::get_id();
    });
    lock.unlock();
    m_state.reset();
    m_id = 0;
}

} // namespace kiv
