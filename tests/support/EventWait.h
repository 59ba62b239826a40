#pragma once

#include <chrono>
#include <exception>
#include <functional>
#include <optional>
#include <type_traits>
#include <utility>

#include <QObject>
#include <QString>
#include <QTimer>

#include <qcoro/qcorotask.h>

namespace kiv::test {

/// How much longer than on an idle machine work may take now, at most.
inline constexpr double maximumLoadFactor = 6.0;

/// `deadline`, sized for an idle machine, stretched by how overloaded the machine is now: at a
/// one-minute load above the processor count, every process gets that much less of a processor
/// (at most `maximumLoadFactor` times less).
std::chrono::milliseconds scaledToLoad(std::chrono::milliseconds deadline);

/// Runs the event loop until `condition` holds or `deadline`, scaled to the machine's load, has
/// passed; returns whether it held. The condition is checked every 10 ms while events are handled.
bool waitUntil(const std::function<bool()> &condition,
               std::chrono::milliseconds deadline = std::chrono::seconds(10));

/// How an operation ended, as text a test compares: "ok", "cancelled", a KIVError's sentence,
/// "system error" for a platform error, "json error" for malformed JSON, otherwise the error's
/// own description (an HTTP status error's sentence, for one).
QString outcome(const std::function<void()> &operation);

/// Ends the test program with a failure: an awaited task outlived its deadline.
[[noreturn]] void failHungTask(std::chrono::milliseconds deadline);

namespace detail {

template <typename T>
QCoro::Task<> settle(QCoro::Task<T> task, std::optional<T> &result, std::exception_ptr &error, bool &done)
{
    try {
        result.emplace(co_await std::move(task));
    } catch (...) {
        error = std::current_exception();
    }
    done = true;
}

inline QCoro::Task<> settle(QCoro::Task<> task, std::exception_ptr &error, bool &done)
{
    try {
        co_await std::move(task);
    } catch (...) {
        error = std::current_exception();
    }
    done = true;
}

} // namespace detail

/// Runs `task` to its end on the event loop and returns its result or rethrows its error.
/// A task still running at `deadline` ends the test program at once with a failure: its frame
/// cannot be abandoned safely, and waiting on only hides the hang behind CTest's own time-out.
template <typename T>
T awaitWithin(QCoro::Task<T> task, std::chrono::milliseconds deadline = std::chrono::seconds(60))
{
    std::exception_ptr error;
    bool done = false;
    if constexpr (std::is_void_v<T>) {
        QCoro::Task<> runner = detail::settle(std::move(task), error, done);
        if (!waitUntil([&done] { return done; }, deadline)) {
            failHungTask(deadline);
        }
        if (error) {
            std::rethrow_exception(error);
        }
    } else {
        std::optional<T> result;
        QCoro::Task<> runner = detail::settle(std::move(task), result, error, done);
        if (!waitUntil([&done] { return done; }, deadline)) {
            failHungTask(deadline);
        }
        if (error) {
            std::rethrow_exception(error);
        }
        return std::move(*result);
    }
}

/// `outcome` of awaiting `task` within `deadline`.
template <typename T>
QString awaitOutcome(QCoro::Task<T> task, std::chrono::milliseconds deadline = std::chrono::seconds(60))
{
    return outcome([&task, deadline] { awaitWithin(std::move(task), deadline); });
}

/// Runs `action` once, on the event loop, as soon as `condition` holds (checked every 10 ms).
/// For kill and cancellation points that follow an event: the test asserts `fired()` afterwards,
/// so a point the run went past fails the test instead of letting it pass unnoticed.
class TriggerWhen
{
public:
    TriggerWhen(std::function<bool()> condition, std::function<void()> action);
    bool fired() const { return m_fired; }

private:
    QTimer m_tick;
    bool m_fired = false;
};

} // namespace kiv::test
