#pragma once

#include <chrono>
#include <coroutine>
#include <memory>

#include <QObject>
#include <QPointer>
#include <QTimer>

namespace kiv {

/// `co_await NextSignal(object, &Type::signal)` resumes the coroutine after the next emission of
/// `signal`, at most once, on a later turn of the event loop, and yields true; with a `limit`,
/// false once it passes first. An object already gone yields false at once; one destroyed while
/// waited for leaves the waiter suspended (its coroutine would otherwise resume after the object
/// it belongs to). Qt still delivers a queued call whose connection was cut after it was posted:
/// a signal sent twice in one turn must not resume a waiter twice, nor one that has moved on, so
/// each delivery reaches the wait only through a weak reference that the first one ends.
template <typename Sender, typename Signal> class NextSignal
{
public:
    NextSignal(Sender *object, Signal signal, std::chrono::milliseconds limit = std::chrono::milliseconds(-1))
        : m_object(object)
        , m_signal(signal)
        , m_limit(limit)
        , m_state(std::make_shared<State>())
    {}
    // The compiler may move the awaiter into the coroutine's frame before it waits.
    NextSignal(NextSignal &&) noexcept = default;
    NextSignal(const NextSignal &) = delete;
    NextSignal &operator=(const NextSignal &) = delete;
    NextSignal &operator=(NextSignal &&) = delete;
    ~NextSignal()
    {
        if (m_state) {
            QObject::disconnect(m_state->connection);
        }
    }

    bool await_ready() const noexcept { return m_object.isNull(); }

    void await_suspend(std::coroutine_handle<> waiter)
    {
        m_state->waiter = waiter;
        const std::weak_ptr<State> weak = m_state;
        // Taking none of the signal's arguments: a queued call hands Qt's private-signal tag as a
        // null pointer, which no reference may bind to.
        m_state->connection = QObject::connect(
            m_object.data(), m_signal, m_object.data(), [weak] { wake(weak, true); }, Qt::QueuedConnection);
        if (m_limit.count() >= 0) {
            m_state->timer = std::make_unique<QTimer>();
            m_state->timer->setSingleShot(true);
            QObject::connect(m_state->timer.get(), &QTimer::timeout, m_state->timer.get(),
                             [weak] { wake(weak, false); });
            m_state->timer->start(m_limit);
        }
    }

    bool await_resume() const noexcept { return m_state->signalled; }

private:
    struct State
    {
        std::coroutine_handle<> waiter;
        bool woken = false;
        bool signalled = false;
        QMetaObject::Connection connection;
        std::unique_ptr<QTimer> timer;
    };

    static void wake(const std::weak_ptr<State> &weak, bool signalled)
    {
        // Held here, so the state outlives the resumed coroutine's end of this wait.
        const std::shared_ptr<State> state = weak.lock();
        if (!state || state->woken) {
            return;
        }
        state->woken = true;
        state->signalled = signalled;
        QObject::disconnect(state->connection);
        if (state->timer) {
            state->timer->stop();
        }
        state->waiter.resume();
    }

    QPointer<Sender> m_object;
    Signal m_signal;
    std::chrono::milliseconds m_limit;
    std::shared_ptr<State> m_state;
};

} // namespace kiv
