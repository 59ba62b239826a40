#include "core/serving/PendingCleanups.h"

#include <exception>

#include <QLoggingCategory>

#include <qcoro/qcorosignal.h>

#include "core/foundation/KIVError.h"

namespace kiv {

namespace {
Q_LOGGING_CATEGORY(cleanupLog, "kiv.serving.cleanup")
}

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
            co_await qCoro(this, &PendingCleanups::finished);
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
