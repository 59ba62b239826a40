#include "routing-helper/WorkerPool.h"

#include <system_error>
#include <thread>

namespace kiv::routing {

std::shared_ptr<WorkerPool> WorkerPool::create(std::chrono::milliseconds idleLifetime)
{
    return std::shared_ptr<WorkerPool>(new WorkerPool(idleLifetime));
}

WorkerPool::WorkerPool(std::chrono::milliseconds idleLifetime)
    : m_idleLifetime(idleLifetime)
{}

bool WorkerPool::run(Job job)
{
    const std::lock_guard lock(m_mutex);
    m_jobs.push_back(std::move(job));
    if (m_idle >= m_jobs.size()) {
        m_wake.notify_one();
        return true;
    }
    try {
        // Started under the lock, so that the job is still the last one if the start fails.
        std::thread([self = shared_from_this()] { self->serve(); }).detach();
        return true;
    } catch (const std::system_error &) {
        m_jobs.pop_back();
        return false;
    }
}

void WorkerPool::serve()
{
    std::unique_lock lock(m_mutex);
    for (;;) {
        ++m_idle;
        const bool hasJob = m_wake.wait_for(lock, m_idleLifetime, [this] { return !m_jobs.empty(); });
        --m_idle;
        if (!hasJob) {
            return;
        }
        Job job = std::move(m_jobs.front());
        m_jobs.pop_front();
        lock.unlock();
        job();
        job = nullptr; // what the job holds goes before the thread waits again
        lock.lock();
    }
}

} // namespace kiv::routing
