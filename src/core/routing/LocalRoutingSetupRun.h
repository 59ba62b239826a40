#pragma once

#include <functional>
#include <optional>
#include <vector>

#include <QObject>
#include <QString>
#include <qcoro/qcorotask.h>

#include "core/foundation/CancellationToken.h"
#include "core/foundation/RunCompletion.h"
#include "core/foundation/StepRunner.h"

namespace kiv {

class LocalRoutingManager;
class SiteManager;

/// One change of local routing the user asked for (enable, switch over from another tool's
/// resolver, repair, approve, restart, disable, check again), from its first step to its outcome:
/// the step that runs, its cancellation, and one `finished` signal when it is over. The steps run
/// in order and the first failure ends the change. Main thread only.
class LocalRoutingSetupRun final : public QObject
{
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(LocalRoutingSetupRun)

public:
    enum class Change
    {
        enable,
        /// Enables local domains in place of another tool's recognised resolver.
        switchOver,
        repair,
        approve,
        restart,
        disable,
        checkAgain,
    };
    enum class Step
    {
        checkingWebTools,
        registeringHelper,
        repairingHelper,
        openingApproval,
        unregisteringHelper,
        stoppingGateway,
        startingGateway,
        readingStatus,
        /// The gateway follows the running sites, as after any change of them.
        followingSites,
    };

    /// The managers are not owned and outlive the run.
    struct Context
    {
        LocalRoutingManager *routing = nullptr;
        SiteManager *sites = nullptr;
        /// Throws the sentence to show when a program the gateway needs is missing.
        RunStep requireWebTools;
        /// Brings the gateway up to date with the running sites; reports its own failures.
        RunStep followSites;
    };

    struct Outcome
    {
        /// The sentence of the step that failed; none when the change was made or cancelled.
        std::optional<QString> failure;
        bool cancelled = false;
    };

    LocalRoutingSetupRun(Context context, Change change);

    Change change() const { return m_change; }
    /// The steps `change` takes, in order.
    static std::vector<Step> steps(Change change);

    const CancellationToken &cancellation() const { return m_cancel; }
    void cancel() const { m_cancel.cancel(); }

    /// The step that runs; none before the start and once the run is over.
    const std::optional<Step> &step() const { return m_step; }
    /// How the run ended; none while it runs.
    const std::optional<Outcome> &outcome() const { return m_outcome; }
    /// Records the outcome and sends `finished`; only the first call counts. Whoever was to start
    /// the run and could not says so here.
    void finish(Outcome outcome);

    /// Takes the steps with `cancel` besides the run's own cancellation, then finishes; never
    /// throws. The run must live until it returns.
    QCoro::Task<> run(CancellationToken cancel = {});
    /// Returns once the run has finished (at once when it has).
    QCoro::Task<> wait();

Q_SIGNALS:
    void stepChanged();
    void finished();

private:
    QCoro::Task<> perform(Step step, CancellationToken cancel);
    void setStep(std::optional<Step> step);

    Context m_context;
    Change m_change;
    CancellationToken m_cancel;
    std::optional<Step> m_step;
    std::optional<Outcome> m_outcome;
    RunCompletion m_completion;
};

} // namespace kiv
