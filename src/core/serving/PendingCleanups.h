#pragma once

#include <cstdint>
#include <set>

#include <QObject>

#include <qcoro/qcorotask.h>

namespace kiv {

/// Background clean-ups (a process being stopped, a private folder being removed) that later work
/// waits for before it reuses what they free: a port, a socket path, a folder. Main thread only.
class PendingCleanups final : public QObject
{
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(PendingCleanups)
public:
    explicit PendingCleanups(QObject *parent = nullptr);

    /// Keeps `work` pending until it has run to its end. A clean-up never fails its waiters:
    /// whatever it throws is logged and dropped.
    void track(QCoro::Task<> work);

    bool isEmpty() const { return m_pending.empty(); }

    /// Returns once nothing is pending, waiting also for clean-ups that begin meanwhile.
    QCoro::Task<> waitUntilEmpty();

    /// Waits for the clean-ups pending at this call only.
    QCoro::Task<> waitForCurrent();

Q_SIGNALS:
    void finished(quint64 key);

private:
    QCoro::Task<> run(quint64 key, QCoro::Task<> work);
    QCoro::Task<> waitFor(std::set<quint64> keys);

    std::set<quint64> m_pending;
    quint64 m_nextKey = 1;
};

} // namespace kiv
