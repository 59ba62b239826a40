#pragma once

#include <exception>
#include <memory>
#include <optional>

#include <QObject>
#include <QString>

#include <qcoro/qcorotask.h>

#include "core/foundation/CancellationToken.h"
#include "core/foundation/RunCompletion.h"

namespace kiv {

/// How a run ended: a failure's sentence, a cancellation, or neither when it did what it was for.
struct RunOutcome
{
    /// The sentence a user reads; none when the run succeeded or was cancelled.
    std::optional<QString> failure;
    bool cancelled = false;

    bool succeeded() const { return !failure && !cancelled; }

    friend bool operator==(const RunOutcome &, const RunOutcome &) = default;
};

/// One piece of work a user follows from its start to its outcome (a site's creation, a check of
/// a saved connection, an import batch): what it is doing now, its cancellation, and one
/// `finished` signal when it is over. Whoever starts a run calls `run()` and reads `outcome()`
/// afterwards; only the run itself decides when it has finished. A run's own results (the site
/// made, each server's outcome) are its own accessors beside the outcome. Main thread only.
class Run : public QObject
{
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(Run)

public:
    ~Run() override;

    /// What the run is doing now, as a line to show beside it; empty before it starts and once it
    /// has finished.
    const QString &progressText() const { return m_progressText; }
    /// How the run ended; none while it runs.
    const std::optional<RunOutcome> &outcome() const { return m_outcome; }
    bool isFinished() const { return m_completion.isFinished(); }
    /// For a caller that passes a finished run's end on as its own: throws the failure as the work
    /// threw it (so that a reply keeps its kind), or `CancellationError`; nothing when it succeeded.
    void throwIfEndedEarly() const;

    /// The run's cancellation, shared with whoever may pull it.
    const CancellationToken &cancellation() const { return m_cancel; }
    void cancel() const { m_cancel.cancel(); }

    /// Does the work, records its outcome and sends `finished`; never throws. Only the first call
    /// runs; a later one waits for that run's end. The run must live until it returns.
    QCoro::Task<> run();
    /// Returns once the run has finished (at once when it has).
    QCoro::Task<> wait();

Q_SIGNALS:
    /// The progress text changed, or another of the run's own accessors did.
    void progressChanged();
    void finished();

protected:
    explicit Run(CancellationToken cancel = {});

    /// The work itself. Its thrown failure ends the run with the failure's sentence; a
    /// `CancellationError`, any failure once the run is cancelled, and a return once it is
    /// cancelled end it as cancelled.
    virtual QCoro::Task<> work() = 0;
    /// Called once the outcome is known and before `finished` is sent, to settle the run's own
    /// state; nothing by default.
    virtual void settle(const RunOutcome &outcome);

    void setProgressText(const QString &text);
    /// Sends `progressChanged` for a change of the run's own state with the same text.
    void reportProgress();

private:
    CancellationToken m_cancel;
    QString m_progressText;
    std::optional<RunOutcome> m_outcome;
    std::exception_ptr m_failure;
    bool m_started = false;
    RunCompletion m_completion;
};

/// Runs `run` with `cancel` pulling its cancellation too, for a run taken as an operation whose
/// own cancellation (the app shutting down) must reach it. Holds the run until it returns.
QCoro::Task<> runCancelledWith(std::shared_ptr<Run> run, CancellationToken cancel);

} // namespace kiv
