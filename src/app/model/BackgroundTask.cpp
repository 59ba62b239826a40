#include "app/model/BackgroundTask.h"

#include <exception>

#include <QDebug>
#include <QPointer>

#include "core/foundation/ErrorReply.h"
#include "core/foundation/NextSignal.h"

namespace kiv {

BackgroundTask::BackgroundTask(QObject *parent)
    : QObject(parent)
{}

BackgroundTask::~BackgroundTask()
{
    m_cancel.cancel();
}

bool BackgroundTask::startIfIdle(RunStep body)
{
    if (isActive()) {
        return false;
    }
    launch(std::move(body), true);
    return true;
}

void BackgroundTask::replace(RunStep body)
{
    m_cancel.cancel();
    launch(std::move(body), true);
}

void BackgroundTask::add(RunStep body)
{
    launch(std::move(body), !isActive());
}

void BackgroundTask::cancel()
{
    m_cancel.cancel();
}

QCoro::Task<> BackgroundTask::wait()
{
    QPointer<BackgroundTask> self(this);
    while (self && isActive()) {
        co_await NextSignal(this, &BackgroundTask::idle);
    }
}

void BackgroundTask::launch(RunStep body, bool renewCancellation)
{
    m_runs.remove_if([](const QCoro::Task<> &run) { return run.isReady(); });
    if (renewCancellation) {
        m_cancel = CancellationToken();
    }
    ++m_active;
    m_runs.push_back(run(std::move(body), m_cancel));
}

QCoro::Task<> BackgroundTask::run(RunStep body, CancellationToken cancel)
{
    QPointer<BackgroundTask> self(this);
    std::exception_ptr failure;
    try {
        co_await body(cancel);
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        // Bodies report their own failures to the user; one that escapes is a fault of the body,
        // and nobody awaits it, so it is at least seen in the log.
        const ErrorReply reply = errorReply(failure);
        if (reply.kind != ErrorKind::cancelled) {
            qWarning().noquote() << "Background work failed:" << reply.sentence;
        }
    }
    if (!self) {
        co_return;
    }
    if (--m_active == 0) {
        Q_EMIT idle();
    }
}

} // namespace kiv
