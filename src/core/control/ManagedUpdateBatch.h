#pragma once

#include <deque>
#include <functional>
#include <map>
#include <optional>

#include <QObject>
#include <QString>

#include <qcoro/qcorotask.h>

#include "core/foundation/CancellationToken.h"
#include "core/foundation/StepRunner.h"

namespace kiv {

/// A serial queue of update jobs (runtimes and services): each job has an identifier such as
/// runtime:php:8.5, a last-moment reason to skip it and an action. The jobs run strictly one
/// after another in the order they were queued; the batch records a state per identifier for the
/// pages and can be cancelled as a whole. It knows nothing about what a job does.
///
/// Lives on the main thread, like the closures of its jobs. Every change of `states`, `activeID`
/// or `isCancelling` emits `changed()`.
class ManagedUpdateBatch final : public QObject
{
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(ManagedUpdateBatch)

public:
    struct State
    {
        enum class Kind
        {
            queued,
            running,
            completed,
            cancelled,
            skipped,
            failed,
        };
        Kind kind = Kind::queued;
        QString text; ///< the skip reason or the error's sentence; empty for the other kinds

        static State skipped(QString reason) { return {Kind::skipped, std::move(reason)}; }
        static State failed(QString sentence) { return {Kind::failed, std::move(sentence)}; }
        bool isPending() const { return kind == Kind::queued || kind == Kind::running; }

        friend bool operator==(const State &, const State &) = default;
    };

    /// Asked when the job reaches the head of the queue; a reason skips it.
    using SkipTest = std::function<std::optional<QString>()>;
    explicit ManagedUpdateBatch(QObject *parent = nullptr);
    ~ManagedUpdateBatch() override;

    /// The latest state of every identifier ever queued.
    const std::map<QString, State> &states() const { return m_states; }
    /// The job whose action runs; nothing between jobs.
    const std::optional<QString> &activeID() const { return m_activeID; }
    bool isCancelling() const { return m_isCancelling; }
    /// Some identifier is queued or running.
    bool isBusy() const;

    /// Queues a job and returns at once. Ignored while cancelling, and while the same identifier
    /// is already queued or running. `run` is the job's work: its token fires when the batch is
    /// cancelled, and a step that stops for it ends with CancellationError; a step that returns has
    /// done its update, so its job counts as completed even when the batch was cancelled meanwhile.
    void enqueue(const QString &id, SkipTest reasonToSkip, RunStep run);
    /// Cancels every queued job and the running one, and returns when the worker has ended.
    QCoro::Task<> cancelAndWait();
    /// Returns when the worker has ended, cancelling nothing; at once when there is none.
    QCoro::Task<> wait();

Q_SIGNALS:
    void changed();
    void workerEnded();

private:
    struct Request
    {
        QString id;
        SkipTest reasonToSkip;
        RunStep run;
    };

    void startWorker();
    QCoro::Task<> drain(CancellationToken workerCancel);
    QCoro::Task<> runJob(Request request, CancellationToken workerCancel);
    void setState(const QString &id, State state);
    void setActiveID(std::optional<QString> id);
    void setCancelling(bool cancelling);

    std::map<QString, State> m_states;
    std::optional<QString> m_activeID;
    bool m_isCancelling = false;
    std::deque<Request> m_pending;
    std::optional<QCoro::Task<>> m_worker;
    bool m_hasWorker = false;
    CancellationToken m_workerCancel;
};

} // namespace kiv
