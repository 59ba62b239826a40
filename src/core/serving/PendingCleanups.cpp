#include "core/serving/PendingCleanups.h"

#include <coroutine>
#include <exception>
#include <memory>
#include <utility>

#include <QLoggingCategory>

#include "core/foundation/KIVError.h"

namespace kiv {

namespace {
Q_LOGGING_CATEGORY(cleanupLog, "kiv.serving.cleanup")

/// Resumes the awaiting coroutine from the event loop once after the next `finished`. Two ends in
/// one loop iteration post two queued calls; the second must find nothing to resume, since the
/// waiter may have moved on or ended by then, so the state lives with the connection, not in the
/// waiter's frame.
class NextFinish
{
public:
    explicit NextFinish(PendingCleanups *cleanups)
        : m_cleanups(cleanups)
    {}
    bool await_ready() const noexcept { return false; }
    void await_suspend(std::coroutine_handle<> waiter)
    {
        auto state = std::make_shared<State>();
        state->waiter = waiter;
        state->connection = QObject::connect(
            m_cleanups, &PendingCleanups::finished, m_cleanups,
            [state] {
                if (!state->waiter) {
                    return;
                }
                QObject::disconnect(state->connection);
                std::exchange(state->waiter, nullptr).resume();
            },
            Qt::QueuedConnection);
    }
    void await_resume() const noexcept {}

private:
    struct State
    {
        std::coroutine_handle<> waiter;
        QMetaObject::Connection connection;
    };
    PendingCleanups *m_cleanups;
};

} // namespace

PendingCleanups::PendingCleanups(QObject *parent)
    : QObject(parent)
{}

void PendingCleanups::track(QCoro::Task<> work)
{
    const quint64 key = m_nextKey++;
    m_pending.insert(key);
    // The returned task is dropped on purpose: the frame finishes by itself and `run` reports
    // its end through `finished`.
    run(key, std::move(work));
}

QCoro::Task<> PendingCleanups::run(quint64 key, QCoro::Task<> work)
{
    try {
        co_await std::move(work);
    } catch (const std::exception &error) {
        qCWarning(cleanupLog) << "A background clean-up failed:" << describeError(error);
    } catch (...) {
        qCWarning(cleanupLog) << "A background clean-up failed.";
    }
    m_pending.erase(key);
    Q_EMIT finished(key);
}

QCoro::Task<> PendingCleanups::waitFor(std::set<quint64> keys)
{
    for (const quint64 key : keys) {
        while (m_pending.contains(key)) {
            co_await NextFinish(this);
        }
    }
}

QCoro::Task<> PendingCleanups::waitUntilEmpty()
{
    while (!m_pending.empty()) {
        co_await waitFor(m_pending);
    }
}

QCoro::Task<> PendingCleanups::waitForCurrent()
{
    co_await waitFor(m_pending);
}

} // namespace kiv
