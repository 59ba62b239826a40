#pragma once

#include <QObject>

#include <qcoro/qcorotask.h>

namespace kiv {

/// The end of one running operation, sent once: a `Run` ends through one, and the service registry
/// keeps one per stop or start preparation so that later callers of the same operation wait for it
/// instead of running it again.
class RunCompletion final : public QObject
{
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(RunCompletion)

public:
    RunCompletion() = default;

    bool isFinished() const { return m_finished; }
    void finish();
    /// Returns when `finish()` has been called (at once when it has).
    QCoro::Task<> wait();

Q_SIGNALS:
    void finished();

private:
    bool m_finished = false;
};

} // namespace kiv
