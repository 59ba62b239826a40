// The page and the selections the main window reopens, the log another page asks the Logs page to
// show, the counts its summary shows, and the watch of the sibling product sharing the data folder.
#include "app/model/AppModel.h"

#include <utility>

#include <QTimer>

#include "core/creators/ReverbManager.h"
#include "core/foundation/KIVPaths.h"
#include "core/projects/ProjectTaskManager.h"
#include "core/services/registry/ServiceManager.h"
#include "core/sites/SiteManager.h"
#include "platform/defaults/UserDefaults.h"

namespace kiv {

namespace {

const QString lastDestinationKey = QStringLiteral("lastDestination");
const QString lastSiteKey = QStringLiteral("lastSiteID");
const QString lastServiceKey = QStringLiteral("lastServiceID");

std::optional<QUuid> storedIdentifier(const UserDefaults &defaults, const QString &key)
{
    const std::optional<QVariant> stored = defaults.value(key);
    if (!stored) {
        return std::nullopt;
    }
    const QUuid parsed = QUuid::fromString(stored->toString());
    return parsed.isNull() ? std::nullopt : std::optional<QUuid>(parsed);
}

void storeIdentifier(UserDefaults &defaults, const QString &key, const std::optional<QUuid> &identifier)
{
    if (identifier) {
        defaults.setValue(key, identifier->toString(QUuid::WithoutBraces).toUpper());
    } else {
        defaults.remove(key);
    }
}

} // namespace

void AppModel::restoreSelections()
{
    const std::optional<QVariant> page = m_defaults->value(lastDestinationKey);
    setSelection(Destinations::fromTitle(page ? page->toString() : QString()).value_or(Destination::sites));
    setSelectedSiteID(storedIdentifier(*m_defaults, lastSiteKey));
    setSelectedServiceID(storedIdentifier(*m_defaults, lastServiceKey));
}

void AppModel::showLog(const QString &path)
{
    m_logToShow = path;
    setSelection(Destination::logs);
    Q_EMIT changed(); // the Logs page may be showing already
}

std::optional<QString> AppModel::takeLogToShow()
{
    return std::exchange(m_logToShow, std::nullopt);
}

void AppModel::setShowAddSite(bool shown)
{
    if (m_showAddSite != shown) {
        m_showAddSite = shown;
        Q_EMIT changed();
    }
}

void AppModel::setShowAddService(bool shown)
{
    if (m_showAddService != shown) {
        m_showAddService = shown;
        Q_EMIT changed();
    }
}

void AppModel::setShowMigration(bool shown)
{
    if (m_showMigration != shown) {
        m_showMigration = shown;
        Q_EMIT changed();
    }
}

void AppModel::setShowLocalRoutingSetup(bool shown)
{
    if (m_showLocalRoutingSetup != shown) {
        m_showLocalRoutingSetup = shown;
        Q_EMIT changed();
    }
}

void AppModel::setSelection(std::optional<Destination> selection)
{
    // Stored on every assignment, so a restored value is written back and an unreadable one goes.
    if (selection) {
        m_defaults->setValue(lastDestinationKey, Destinations::title(*selection));
    } else {
        m_defaults->remove(lastDestinationKey);
    }
    if (m_selection != selection) {
        m_selection = selection;
        Q_EMIT changed();
    }
}

void AppModel::setSelectedSiteID(std::optional<QUuid> site)
{
    storeIdentifier(*m_defaults, lastSiteKey, site);
    if (m_selectedSiteID != site) {
        m_selectedSiteID = site;
        Q_EMIT changed();
    }
}

void AppModel::setSelectedServiceID(std::optional<QUuid> service)
{
    storeIdentifier(*m_defaults, lastServiceKey, service);
    if (m_selectedServiceID != service) {
        m_selectedServiceID = service;
        Q_EMIT changed();
    }
}

void AppModel::repairSiteSelection()
{
    const std::vector<Site> &sites = m_sites->sites();
    const bool present =
        m_selectedSiteID && std::any_of(sites.begin(), sites.end(),
                                        [this](const Site &site) { return site.id == *m_selectedSiteID; });
    if (!present) {
        setSelectedSiteID(sites.empty() ? std::nullopt : std::optional<QUuid>(sites.front().id));
    }
}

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
    if (m_workspaceConflict.requiresRelaunch && !m_didReportWorkspaceConflict && !m_isShuttingDown) {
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
