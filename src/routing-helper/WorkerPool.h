#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>

namespace kiv::routing {

/// Runs jobs on reusable threads. A thread that finished its job waits a while for the next one,
/// so a burst of short connections does not pay for starting (and faulting in) a thread each; a
/// new thread is started only when no thread is free, so there are never more threads than jobs
/// running at once. Threads keep the pool alive; they inherit the signal mask of the thread that
/// starts them. Safe to use from any thread.
class WorkerPool : public std::enable_shared_from_this<WorkerPool>
{
public:
    using Job = std::function<void()>;

    static std::shared_ptr<WorkerPool>
    create(std::chrono::milliseconds idleLifetime = std::chrono::seconds(10));

    /// Queues `job`; false (and the job dropped) when it needed a new thread and none could start.
    bool run(Job job);

private:
    explicit WorkerPool(std::chrono::milliseconds idleLifetime);
    void serve();

    const std::chrono::milliseconds m_idleLifetime;
    std::mutex m_mutex;
    std::condition_variable m_wake;
    std::deque<Job> m_jobs;
    std::size_t m_idle = 0;
};

} // namespace kiv::routing
