#include "app/model/AppSelection.h"

#include <algorithm>

#include <QTimer>

#include "app/model/OperationRunner.h"
#include "core/creators/ReverbManager.h"
#include "core/foundation/KIVPaths.h"
#include "core/projects/ProjectTaskManager.h"
#include "core/services/registry/ServiceManager.h"
#include "core/sites/SiteManager.h"

namespace kiv {

AppSelection::AppSelection(Context context)
    : m_context(std::move(context))
    , m_workspaceConflict(WorkspaceCoexistence::status(m_context.root))
{}

AppSelection::~AppSelection() = default;

int AppSelection::runningSiteCount() const
{
    SiteManager *sites = m_context.sites;
    const std::vector<Site> &all = sites->sites();
    return static_cast<int>(std::count_if(
        all.begin(), all.end(), [sites](const Site &site) { return sites->state(site).isRunning(); }));
}

int AppSelection::runningServiceCount() const
{
    // Reverb's WebSocket servers are services to the user too.
    const auto &statuses = m_context.services->statuses();
    return static_cast<int>(std::count_if(statuses.begin(), statuses.end(),
                                          [](const auto &entry) { return entry.second.isRunning(); })) +
           static_cast<int>(m_context.reverb->runningIDs().size());
}

int AppSelection::runningTaskCount() const
{
    return m_context.projectTasks->runningCount();
}

void AppSelection::recheckWorkspaceConflict()
{
    const WorkspaceCoexistence::Status status = WorkspaceCoexistence::status(m_context.root);
    if (status != m_workspaceConflict) {
        m_workspaceConflict = status;
        Q_EMIT changed();
    }
    // Said once: the refusal lasts until the app is relaunched, and every later refusal repeats it.
    OperationRunner *runner = m_context.runner;
    if (m_workspaceConflict.requiresRelaunch && !m_didReportWorkspaceConflict && !runner->isShuttingDown()) {
        m_didReportWorkspaceConflict = true;
        runner->setError(WorkspaceCoexistence::guidance);
        runner->record(WorkspaceCoexistence::guidance, true);
    }
}

bool AppSelection::workspaceRequiresRelaunch()
{
    recheckWorkspaceConflict();
    return m_workspaceConflict.requiresRelaunch;
}

void AppSelection::watchWorkspace()
{
    // Only the shared folder can conflict, and whether the data root is that folder does not
    // change while the app runs: an app on its own folder never polls.
    if (!WorkspaceCoexistence::conflicts(m_context.root, KIVPaths::home(), {}, true)) {
        return;
    }
    m_workspaceWatch = std::make_unique<QTimer>();
    m_workspaceWatch->setInterval(m_context.watchPeriod);
    connect(m_workspaceWatch.get(), &QTimer::timeout, this, [this] { recheckWorkspaceConflict(); });
    m_workspaceWatch->start();
}

void AppSelection::stopWatching()
{
    if (m_workspaceWatch) {
        m_workspaceWatch->stop();
    }
}

} // namespace kiv
