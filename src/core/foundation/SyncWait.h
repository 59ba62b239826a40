#pragma once

#include <exception>
#include <optional>
#include <type_traits>

#include <QEventLoop>

#include <qcoro/qcorotask.h>

namespace kiv {

namespace detail {

template <typename T>
QCoro::Task<> completeInto(QCoro::Task<T> task, std::optional<T> &result, std::exception_ptr &error,
                           bool &done, QEventLoop &loop)
{
    try {
        result.emplace(co_await std::move(task));
    } catch (...) {
        error = std::current_exception();
    }
    done = true;
    loop.quit();
}

inline QCoro::Task<> completeInto(QCoro::Task<> task, std::exception_ptr &error, bool &done, QEventLoop &loop)
{
    try {
        co_await std::move(task);
    } catch (...) {
        error = std::current_exception();
    }
    done = true;
    loop.quit();
}

} // namespace detail

/// Runs `task` to its end in a nested event loop and returns its result or rethrows its error.
/// For the edges that are not coroutines themselves: a test body, the command line's main.
/// QCoro 0.8's own waitFor never returns when the task throws, so use this one.
template <typename T> T syncWait(QCoro::Task<T> task)
{
    QEventLoop loop;
    std::exception_ptr error;
    bool done = false;
    if constexpr (std::is_void_v<T>) {
        QCoro::Task<> runner = detail::completeInto(std::move(task), error, done, loop);
        if (!done) {
            loop.exec();
        }
        if (error) {
            std::rethrow_exception(error);
        }
    } else {
        std::optional<T> result;
        QCoro::Task<> runner = detail::completeInto(std::move(task), result, error, done, loop);
        if (!done) {
            loop.exec();
        }
        if (error) {
            std::rethrow_exception(error);
        }
        return std::move(*result);
    }
}

} // namespace kiv
