#include "app/model/BackgroundTask.h"

#include <QPointer>
#include <qcoro/qcorosignal.h>

namespace kiv {

BackgroundTask::BackgroundTask(QObject *parent)
    : QObject(parent)
{}

BackgroundTask::~BackgroundTask()
{
    m_cancel.cancel();
}

bool BackgroundTask::startIfIdle(Body body)
{
    if (isActive()) {
        return false;
    }
    launch(std::move(body), true);
    return true;
}

void BackgroundTask::replace(Body body)
{
    m_cancel.cancel();
    launch(std::move(body), true);
}

void BackgroundTask::add(Body body)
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
        co_await qCoro(this, &BackgroundTask::idle);
    }
}

void BackgroundTask::launch(Body body, bool renewCancellation)
{
    m_runs.remove_if([](const QCoro::Task<> &run) { return run.isReady(); });
    if (renewCancellation) {
        m_cancel = CancellationToken();
    }
    ++m_active;
    m_runs.push_back(run(std::move(body), m_cancel));
}

QCoro::Task<> BackgroundTask::run(Body body, CancellationToken cancel)
{
    QPointer<BackgroundTask> self(this);
    try {
        co_await body(cancel);
    } catch (...) {
        // Bodies report their own failures; what reaches here is a cancellation or an end.
    }
    if (!self) {
        co_return;
    }
    if (--m_active == 0) {
        Q_EMIT idle();
    }
}

} // namespace kiv
