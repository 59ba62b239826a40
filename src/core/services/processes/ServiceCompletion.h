#pragma once

#include <QObject>

#include <qcoro/qcorotask.h>

namespace kiv {

/// The end of one running operation of the registry (a stop, a termination, a start's
/// preparation), which later callers of the same operation wait for instead of running it again.
class ServiceCompletion final : public QObject
{
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(ServiceCompletion)

public:
    ServiceCompletion() = default;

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
