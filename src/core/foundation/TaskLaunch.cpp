#include "core/foundation/TaskLaunch.h"

#include <exception>

#include <QDebug>
#include <QObject>
#include <QPointer>

namespace kiv {

namespace {

QCoro::Task<> awaitReporting(QPointer<QObject> context, QCoro::Task<> task, LaunchFailureHandler onFailure)
{
    std::exception_ptr failure;
    try {
        co_await std::move(task);
    } catch (...) {
        failure = std::current_exception();
    }
    if (!failure || !context) {
        co_return;
    }
    const ErrorReply reply = errorReply(failure);
    if (reply.kind != ErrorKind::cancelled) {
        onFailure(reply);
    }
}

} // namespace

void launchTask(QObject *context, QCoro::Task<> task, LaunchFailureHandler onFailure)
{
    // Dropping the watcher's Task is safe: its frame runs on and frees itself when it ends.
    [[maybe_unused]] const QCoro::Task<> watcher =
        awaitReporting(QPointer<QObject>(context), std::move(task), std::move(onFailure));
}

void launchLogged(QObject *context, QCoro::Task<> task)
{
    launchTask(context, std::move(task), [](const ErrorReply &failure) {
        qWarning().noquote() << "Background work failed:" << failure.sentence;
    });
}

} // namespace kiv
