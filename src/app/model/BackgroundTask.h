#pragma once

#include <functional>
#include <list>

#include <QObject>
#include <qcoro/qcorotask.h>

#include "core/foundation/CancellationToken.h"
#include "core/foundation/StepRunner.h"

namespace kiv {

/// A background job the app model owns, so that shut-down can cancel it and wait for it: runs of
/// a body that reports its own failures, each with its own cancellation. A failure that escapes a
/// body (other than its cancellation) is written to the log with its sentence. Main thread only.
class BackgroundTask final : public QObject
{
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(BackgroundTask)
public:
    explicit BackgroundTask(QObject *parent = nullptr);
    ~BackgroundTask() override;

    /// A run has begun and not ended yet.
    bool isActive() const { return m_active > 0; }
    /// Starts a run unless one is active; true when it started.
    bool startIfIdle(RunStep body);
    /// Starts a run beside any active ones, under the same cancellation.
    void add(RunStep body);
    /// Cancels the active run and starts a new one beside it (the old one winds down on its own).
    void replace(RunStep body);
    /// Cancels the newest run; older ones were cancelled when they were replaced.
    void cancel();
    /// Returns once no run is active.
    QCoro::Task<> wait();

Q_SIGNALS:
    void idle();

private:
    void launch(RunStep body, bool renewCancellation);
    QCoro::Task<> run(RunStep body, CancellationToken cancel);

    CancellationToken m_cancel;
    int m_active = 0;
    /// Kept until they end: a Task handed away as a temporary would be gone once it suspends.
    std::list<QCoro::Task<>> m_runs;
};

} // namespace kiv
