#pragma once

#include <QObject>

#include <qcoro/qcorotask.h>

namespace kiv {

/// The end of one running operation (a service's stop or start preparation, a site's creation, an
/// import batch), sent once: later callers of the same operation wait for it instead of running it
/// again, and a run object holds one for its own `finished` signal and `wait()`.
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
