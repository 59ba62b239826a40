#pragma once

#include <functional>
#include <optional>

#include <QObject>
#include <QString>
#include <qcoro/qcorotask.h>

#include "app/support/Ref.h"
#include "core/foundation/CancellationToken.h"
#include "core/sites/Site.h"

namespace kiv {

class BackgroundTask;
class ControlRouter;
class OperationRunner;
enum class ProjectTaskKind;
class RuntimeManager;
class SiteManager;

/// Starting sites: the user's start, the one way into the site start pipeline, the web tools a
/// site needs, the automatic start of the marked sites and the start of a site's project task.
/// Owned by the app's model, which outlives it.
class AppSiteStart final : public QObject
{
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(AppSiteStart)
public:
    /// What it works with; every pointer is the model's and outlives it.
    struct Context
    {
        Ref<OperationRunner> runner;
        Ref<SiteManager> sites;
        Ref<RuntimeManager> runtimes;
        /// The workspace's refresh, which a start before the first load awaits.
        std::function<QCoro::Task<>()> refresh;
        /// Resumes local routing when stopping everything suspended it: a start wants it again.
        std::function<void()> resumeRouting;
        /// The control router, made by the first complete refresh; null before it.
        std::function<ControlRouter *()> router;
        /// Where the automatic start of the marked sites runs; shut-down cancels and waits for it.
        Ref<BackgroundTask> automaticStarts;
    };

    explicit AppSiteStart(Context context);
    ~AppSiteStart() override;

    /// The user's start of a site, reported in the activity log. Never throws.
    QCoro::Task<> startSite(Site site);
    /// The one way into the site start pipeline: loads first, installs missing web tools,
    /// resolves the runtime and starts the current record unless the site was stopped meanwhile.
    /// Throws the start's failure or CancellationError.
    QCoro::Task<> startSiteProcess(Site site, bool automatically, CancellationToken cancel = {});
    /// The page's start of a project task, on the command line's road (the control router's
    /// refusals) inside the operation runner, reported in the activity log as "Started TITLE for
    /// SITE" or with its failure. Returns the failure's sentence to show in place; nothing on
    /// success or cancellation.
    QCoro::Task<std::optional<QString>> startProjectTask(Site site, ProjectTaskKind kind, int port);
    /// Downloads caddy, then mkcert, when no copy of it can be found.
    QCoro::Task<> installWebToolsIfNeeded(CancellationToken cancel = {});
    /// Starts the automatic start of the marked sites unless it runs or the app is shutting down.
    void scheduleAutomaticSites();

private:
    QCoro::Task<> runAutomaticSites(CancellationToken cancel);
    QCoro::Task<> startTaskThroughRouter(Site site, ProjectTaskKind kind, int port, CancellationToken cancel);
    QCoro::Task<> startAutomaticSite(Site site, CancellationToken cancel);

    Context m_context;
};

} // namespace kiv
