// The counts the window's summary shows, and the watch of the sibling product sharing the data
// folder.
#include "app/model/AppModel.h"

#include <QTimer>

#include "core/creators/ReverbManager.h"
#include "core/foundation/KIVPaths.h"
#include "core/projects/ProjectTaskManager.h"
#include "core/services/registry/ServiceManager.h"
#include "core/sites/SiteManager.h"

namespace kiv {

int AppModel::runningSiteCount() const
{
    const std::vector<Site> &sites = m_sites->sites();
    return static_cast<int>(std::count_if(
        sites.begin(), sites.end(), [this](const Site &site) { return m_sites->state(site).isRunning(); }));
}

int AppModel::runningServiceCount() const
{
    // Reverb's WebSocket servers are services to the user too.
    const auto &statuses = m_services->statuses();
    return static_cast<int>(std::count_if(statuses.begin(), statuses.end(),
                                          [](const auto &entry) { return entry.second.isRunning(); })) +
           static_cast<int>(m_reverb->runningIDs().size());
}

int AppModel::runningTaskCount() const
{
    return m_projectTasks->runningCount();
}

void AppModel::recheckWorkspaceConflict()
{
    const WorkspaceCoexistence::Status status = WorkspaceCoexistence::status(m_settings.root.path());
    if (status != m_workspaceConflict) {
        m_workspaceConflict = status;
        Q_EMIT changed();
    }
    // Said once: the refusal lasts until the app is relaunched, and every later refusal repeats it.
    if (m_workspaceConflict.requiresRelaunch && !m_didReportWorkspaceConflict &&
        !m_runner->isShuttingDown()) {
        m_didReportWorkspaceConflict = true;
        setError(WorkspaceCoexistence::guidance);
        record(WorkspaceCoexistence::guidance, true);
    }
}

bool AppModel::workspaceRequiresRelaunch()
{
    recheckWorkspaceConflict();
    return m_workspaceConflict.requiresRelaunch;
}

void AppModel::watchWorkspace()
{
    // Only the shared folder can conflict, and whether the data root is that folder does not
    // change while the app runs: an app on its own folder never polls.
    if (!WorkspaceCoexistence::conflicts(m_settings.root.path(), KIVPaths::home(), {}, true)) {
        return;
    }
    m_workspaceWatch = std::make_unique<QTimer>();
    m_workspaceWatch->setInterval(m_settings.workspaceWatchPeriod);
    connect(m_workspaceWatch.get(), &QTimer::timeout, this, [this] { recheckWorkspaceConflict(); });
    m_workspaceWatch->start();
}

} // namespace kiv
