#pragma once

#include <functional>
#include <optional>
#include <vector>

#include <QString>
#include <qcoro/qcorotask.h>

#include "core/foundation/CancellationToken.h"
#include "core/foundation/Run.h"
#include "core/foundation/StepRunner.h"

namespace kiv {

class LocalRoutingManager;
class SiteManager;

/// One change of local routing the user asked for (enable, switch over from another tool's
/// resolver, repair, approve, restart, disable, check again): a run that says which step it
/// takes. The steps run in order and the first failure ends the change. Main thread only.
class LocalRoutingSetupRun final : public Run
{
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

    /// `cancel` is the run's cancellation, shared with whoever may pull it (the app shutting down).
    LocalRoutingSetupRun(Context context, Change change, CancellationToken cancel = {});

    Change change() const { return m_change; }
    /// The steps `change` takes, in order.
    static std::vector<Step> steps(Change change);
    /// The line a step shows while it runs.
    static QString text(Step step);

    /// The step that runs; none before the start and once the run is over.
    const std::optional<Step> &step() const { return m_step; }

private:
    QCoro::Task<> work() override;
    void settle(const RunOutcome &outcome) override;
    QCoro::Task<> perform(Step step, CancellationToken cancel);

    Context m_context;
    Change m_change;
    std::optional<Step> m_step;
};

} // namespace kiv
