#pragma once

#include <exception>
#include <memory>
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
    // Handed over through a shared slot rather than as the future's result, which is copied out:
    // a scan's result holds maps of thousands of entries, and the copy would be on the main thread.
    const auto outcome = std::make_shared<Outcome>();
    QFuture<void> future = QtConcurrent::run(pool, [work = std::move(work), outcome]() mutable {
        try {
            if constexpr (std::is_void_v<Result>) {
                work();
            } else {
                outcome->value.emplace(work());
            }
        } catch (...) {
            outcome->error = std::current_exception();
        }
    });
    co_await future;
    if (outcome->error) {
        std::rethrow_exception(outcome->error);
    }
    if constexpr (!std::is_void_v<Result>) {
        co_return std::move(*outcome->value);
    }
}

} // namespace kiv
