#pragma once

#include <exception>
#include <optional>
#include <type_traits>

#include <QFuture>
#include <QThreadPool>
#include <QtConcurrent/QtConcurrentRun>

#include <qcoro/qcorofuture.h>
#include <qcoro/qcorotask.h>

namespace kiv {

/// Runs blocking work (hashing, unpacking, waiting on a child) on a pool thread and awaits it
/// from the main thread. Whatever `work` throws is rethrown to the awaiting coroutine unchanged;
/// QtConcurrent alone would turn a std::exception into QUnhandledException.
/// `work` must own everything it touches: it may still run after the awaiting frame is gone.
template <typename Work>
QCoro::Task<std::invoke_result_t<Work>> runInBackground(Work work,
                                                        QThreadPool *pool = QThreadPool::globalInstance())
{
    using Result = std::invoke_result_t<Work>;
    struct Outcome
    {
        std::conditional_t<std::is_void_v<Result>, bool, std::optional<Result>> value{};
        std::exception_ptr error;
    };
    QFuture<Outcome> future = QtConcurrent::run(pool, [work = std::move(work)]() mutable {
        Outcome outcome;
        try {
            if constexpr (std::is_void_v<Result>) {
                work();
            } else {
                outcome.value.emplace(work());
            }
        } catch (...) {
            outcome.error = std::current_exception();
        }
        return outcome;
    });
    Outcome outcome = co_await future;
    if (outcome.error) {
        std::rethrow_exception(outcome.error);
    }
    if constexpr (!std::is_void_v<Result>) {
        co_return std::move(*outcome.value);
    }
}

} // namespace kiv
