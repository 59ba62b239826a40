#pragma once

#include <functional>
#include <memory>
#include <vector>

#include <QObject>
#include <qcoro/qcorotask.h>

#include "app/support/Ref.h"
#include "core/foundation/CancellationToken.h"
#include "core/foundation/StepRunner.h"
#include "core/routing/LocalRoutingSetupRun.h"

namespace kiv {

class BackgroundTask;
class LocalRoutingManager;
class OperationRunner;
class SiteManager;

/// How the app drives local `.test` routing: a refresh after every change of the running sites
/// (debounced), on activation of the window, a bounded recovery after the gateway died, and the
/// set-up runs of the Network page. Owned by the app's model; the managers in its context outlive
/// it. Main thread only.
class AppRouting final : public QObject
{
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(AppRouting)
public:
    struct Context
    {
        Ref<OperationRunner> runner;
        Ref<SiteManager> sites;
        Ref<LocalRoutingManager> routing;
        /// KIV_HOME or MARLO_HOME moved the data root: routing never runs then.
        bool hasCustomHome = false;
        /// Whether "Stop All" has suspended routing until a site starts again.
        std::function<bool()> isSuspended;
        /// Whether the sibling product holds the shared data folder, asked afresh.
        std::function<bool()> requiresRelaunch;
        /// Downloads caddy, then mkcert, when no copy of it can be found.
        RunStep installWebTools;
    };

    explicit AppRouting(Context context);
    ~AppRouting() override;

    /// One local routing refresh: hands every site and the running ones to the gateway and DNS
    /// server. Never throws.
    QCoro::Task<> refreshLocalRouting(CancellationToken cancel = {});
    /// A refresh after the running sites changed, once they have settled.
    void scheduleRefresh();
    /// The window became active: read the helper's status again and refresh routing.
    void refreshWhenActive();
    /// The gateway died unexpectedly: a few refreshes with growing pauses until it runs again.
    void recover();
    /// A set-up run of `change` over the routing manager, which checks the web tools first and
    /// follows the running sites with this workflow's refresh.
    std::shared_ptr<LocalRoutingSetupRun> makeSetupRun(LocalRoutingSetupRun::Change change);

    /// Cancels the debounced refresh, the recovery and the refresh on activation.
    void cancel();
    /// Cancels the recovery only ("Stop All").
    void cancelRecovery();
    /// The background work shut-down waits for, in the order it waits.
    std::vector<BackgroundTask *> tasks() const;

private:
    QCoro::Task<> debouncedRefresh(CancellationToken cancel);
    QCoro::Task<> refreshAfterActivation(CancellationToken cancel);
    QCoro::Task<> runRecovery(CancellationToken cancel);

    Context m_context;
    std::unique_ptr<BackgroundTask> m_refreshTask;
    std::unique_ptr<BackgroundTask> m_activeTask;
    std::unique_ptr<BackgroundTask> m_recoveryTask;
};

} // namespace kiv
