#pragma once

#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <optional>

#include <QObject>
#include <QString>
#include <QUuid>
#include <qcoro/qcorotask.h>

#include "app/support/Launch.h"
#include "core/foundation/CancellationToken.h"
#include "core/foundation/StepRunner.h"

namespace kiv {

class AppViewState;

/// Runs the app's operations: each waits for the workspace's first load, is refused while the
/// sibling product holds the shared data folder or the app is shutting down, and is cancelled
/// and waited for by shut-down. Reports what `perform` and `launch` ran into the window's state
/// (the error banner and the activity log). Owned by the app's model; lives on the main thread.
class OperationRunner final : public QObject
{
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(OperationRunner)
public:
    /// A `RunStep` whose caller needs what it found.
    template <typename T> using TypedOperation = std::function<QCoro::Task<T>(CancellationToken cancel)>;

    /// What the runner asks of the workspace it runs in.
    struct Workspace
    {
        /// Whether the sibling product holds the shared data folder, asked afresh before each
        /// operation.
        std::function<bool()> requiresRelaunch;
        /// The first load, which the first operation awaits; it calls `markLoaded` when done.
        std::function<QCoro::Task<>()> load;
        /// Whether a refresh of the workspace runs now.
        std::function<bool()> isRefreshing;
    };

    /// `viewState` outlives the runner.
    OperationRunner(AppViewState &viewState, Workspace workspace, QObject *parent = nullptr);
    ~OperationRunner() override;

    /// The shut-down gate: once closed, nothing new runs and nothing more is reported.
    bool isShuttingDown() const { return m_isShuttingDown; }
    /// Closes the shut-down gate; `cancelOperations` and `waitForOperations` then wind down what runs.
    void beginShutDown()
    {
        m_isShuttingDown = true;
        Q_EMIT shutDownBegan();
    }
    /// Cancels every operation in progress (through its own token, not its caller's).
    void cancelOperations();
    /// Waits until no operation runs; never throws.
    QCoro::Task<> waitForOperations();

    bool didLoad() const { return m_didLoad; }
    void markLoaded() { m_didLoad = true; }
    bool isRefreshing() const;
    /// Whether the sibling product holds the shared data folder, asked now.
    bool requiresRelaunch() const;

    /// How many operations run now.
    std::size_t runningOperations() const { return m_operations.size(); }

    /// Runs `operation` once the workspace is loaded, unless the sibling product holds the data
    /// folder or the app is shutting down; shut-down cancels it and waits for it. Throws what the
    /// operation threw, or CancellationError.
    QCoro::Task<> runOperation(RunStep operation, CancellationToken cancel = {});
    /// The same for work with a result, which it returns.
    template <typename T>
    QCoro::Task<T> runOperation(TypedOperation<T> operation, CancellationToken cancel = {});
    /// Whether what an operation failed at has since gone through by another road (the site or
    /// service it started runs now, started from the command line, say).
    using Resolution = std::function<bool()>;
    /// `runOperation` that reports: `title` in the activity log on success; on failure the
    /// message as the error and "TITLE: MESSAGE" as a failed line; nothing on cancellation or
    /// while shutting down. The banner's failure goes again when the same operation succeeds here,
    /// or, with `resolved`, once `recheckBanner` finds it true. Never throws.
    QCoro::Task<> perform(QString title, RunStep operation, Resolution resolved = {});
    /// Clears the banner's failure once its resolution says it went through, whichever road took
    /// it: the model calls it whenever a site's or a service's state changes.
    void recheckBanner();

    /// Runs `task` from synchronous code (a slot, a timer) without waiting for it; what it throws,
    /// cancellation aside, is reported here as `reportUnawaitedFailure` does, if `context` still
    /// lives when it ends. The task runs on to its end either way.
    void launch(QObject *context, QCoro::Task<> task);
    /// A failure of work nobody awaited: the error and a failed line, as `perform` reports one;
    /// nothing while shutting down.
    void reportUnawaitedFailure(const QString &sentence);
    /// `reportUnawaitedFailure` as a value, for a piece that holds no runner; it does nothing once
    /// the runner is gone.
    LaunchReporter reporter();

    /// A line in the activity log, and the error banner's failure.
    void record(const QString &text, bool failed);
    void setError(std::optional<QString> error);
    const std::optional<QString> &error() const;

Q_SIGNALS:
    /// The last running operation ended.
    void operationsEnded();
    /// The shut-down gate closed: pages disable what can no longer run.
    void shutDownBegan();

private:
    QCoro::Task<> runTracked(QUuid id, RunStep operation, CancellationToken cancel);

    /// The operation whose failure the banner was last given by `perform`.
    struct BannerFailure
    {
        QString title;
        QString message;
        Resolution resolved;
    };
    void clearBannerFailure();

    AppViewState &m_viewState;
    Workspace m_workspace;
    std::optional<BannerFailure> m_bannerFailure;
    std::map<QUuid, CancellationToken> m_operations;
    bool m_isShuttingDown = false;
    bool m_didLoad = false;
};

namespace detail {

template <typename T>
QCoro::Task<> keepResult(OperationRunner::TypedOperation<T> operation,
                         std::shared_ptr<std::optional<T>> result, CancellationToken cancel)
{
    QCoro::Task<T> work = operation(std::move(cancel));
    result->emplace(co_await std::move(work));
}

} // namespace detail

template <typename T>
QCoro::Task<T> OperationRunner::runOperation(TypedOperation<T> operation, CancellationToken cancel)
{
    // The step holds a share of the result rather than a reference into this frame.
    auto result = std::make_shared<std::optional<T>>();
    RunStep untyped = [operation = std::move(operation), result](CancellationToken token) {
        return detail::keepResult(operation, result, std::move(token));
    };
    co_await runOperation(std::move(untyped), std::move(cancel));
    co_return std::move(**result);
}

} // namespace kiv
