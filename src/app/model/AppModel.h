#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <vector>

#include <QDateTime>
#include <QObject>
#include <QString>
#include <QUuid>
#include <qcoro/qcorotask.h>

#include "app/model/OperationRunner.h"
#include "core/foundation/CancellationToken.h"
#include "core/foundation/DataRoot.h"
#include "core/foundation/StepRunner.h"
#include "core/foundation/WorkspaceCoexistence.h"
#include "core/packages/transfer/NetworkSessionConfiguration.h"
#include "core/packages/trust/PackageSources.h"
#include "core/routing/LocalRoutingManager.h"
#include "core/runtimes/RuntimeSources.h"
#include "core/services/registry/ServicePortSuggestion.h"
#include "core/sites/Site.h"
#include "core/sites/SitePortRanges.h"
#include "core/software/RuntimeInstallation.h"
#include "core/software/RuntimeRelease.h"

class QTimer;

namespace kiv {

class BackgroundTask;
class CloudflareDomainDiscovery;
class ControlRouter;
namespace front {
struct ControlRequest;
struct ControlResponse;
} // namespace front
class ControlServer;
class AppDatabaseDiscovery;
class AppDiagnostics;
class AppObjectStorage;
class AppProfiling;
class AppProjects;
class AppRouting;
class AppRuntimeChanges;
class AppSelection;
class AppServiceMigration;
class AppSiteSettings;
class AppSiteStart;
class AppUpdates;
class AppUninstaller;
class AppViewState;
struct ActivityItem;
class ExternalDatabaseAdoptionStore;
class ExternalDatabaseCopyManager;
class ExternalDatabaseManager;
struct ExternalDatabaseConnection;
namespace ExternalDatabaseClient {
struct Context;
}
class GlobalShortcuts;
class InspectorCapture;
class InspectorMailInbox;
class LaravelInstaller;
class LoginItemManager;
class PHPDeveloperTools;
class PHPMyAdminInstaller;
class ProjectTaskManager;
class ReverbManager;
class RuntimeInstallQueue;
class RuntimeManager;
class RuntimeSiteWorkflow;
class ServiceEngineSource;
class ServiceManager;
class SiteManager;
class UpdateCoordinator;
class TunnelManager;
class UserDefaults;
class WebViews;
class WordPressInstaller;

/// The app's model: owns every manager, hosts the control server and local routing, brings the
/// workspace up to date and stops everything in order when the app quits. Lives on the main thread.
class AppModel final : public QObject
{
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(AppModel)
public:
    struct Settings
    {
        DataRoot root;
        PackageSources sources;
        /// The session package downloads go through; none: the system's trust store, no proxy.
        std::optional<NetworkSessionConfiguration> downloadSession;
        /// The command-line tool the links `bin/kiv` and `bin/marlo` point at; empty: no links.
        QString commandLineTool;
        /// Whether the data root is the default one, which the app may make private.
        bool isDefaultRoot = true;
        /// KIV_HOME or MARLO_HOME moved the data root: no local routing then.
        bool hasCustomHome = false;
        /// How local `.test` routing runs: the gateway, DNS server and routing helper.
        LocalRoutingManager::Context routing;
        /// Each stop step of shut-down waits at most this long, so one hung server cannot keep
        /// the app from quitting.
        std::chrono::milliseconds stopStepLimit = std::chrono::seconds(20);
        /// Whether the refresh starts the update coordinator's schedule (catalogue checks,
        /// automatic updates, the app's own update checks); the app entry turns it on for the
        /// default data root.
        bool checksForUpdates = false;
        /// https address of SPX's latest-release description; empty: SPX update checks fail.
        QUrl spxReleaseFeed;
        /// The host of PHP's extension library, which names Xdebug's latest stable release;
        /// empty: Xdebug update checks fail.
        QString peclHost;
        /// How the tunnel manager looks up the account's domain; none: the service's own API.
        std::shared_ptr<const CloudflareDomainDiscovery> domainDiscovery;
        /// How soon the sibling product starting or quitting is noticed while the data root is the
        /// shared folder: an idle app should not wake up more often than this.
        std::chrono::milliseconds workspaceWatchPeriod = std::chrono::seconds(2);
        /// The running app's program, which uninstall finds the installation by; empty: this
        /// process's own.
        QString applicationProgram;
        /// dpkg's folder of files lists, which tells a packaged installation; empty: dpkg's own.
        QString dpkgInfo;
        /// Where new sites' ports are chosen; tests give each data root ranges of their own.
        SitePortRanges sitePorts = SitePortRanges::standard();
        /// Where new services' ports are looked for; tests give each data root ports of its own.
        ServicePortSuggestion servicePorts = ServicePortSuggestion::standard();
    };

    /// A `RunStep` whose caller needs what it found.
    template <typename T> using TypedOperation = OperationRunner::TypedOperation<T>;

    explicit AppModel(Settings settings, QObject *parent = nullptr);
    ~AppModel() override;

    SiteManager &sites() { return *m_sites; }
    RuntimeManager &runtimes() { return *m_runtimes; }
    /// Every change of a runtime or its default goes through it, so running sites follow.
    RuntimeSiteWorkflow &runtimeWorkflow() { return *m_runtimeWorkflow; }
    /// The app's runtime changes, installs and PHP configuration edits.
    AppRuntimeChanges &runtimeChanges() { return *m_runtimeChanges; }
    /// Site record edits, HTTPS and certificates, and the sites they keep busy meanwhile.
    AppSiteSettings &siteSettings() { return *m_siteSettings; }
    /// The user's and the automatic starts of sites, and the start of a site's project task.
    AppSiteStart &siteStart() { return *m_siteStart; }
    /// Folders brought in as sites, and a site's project handed to the terminal and editor.
    AppProjects &projects() { return *m_projects; }
    /// Database servers of other local tools: the scans, the connect-database sheet and its offer.
    AppDatabaseDiscovery &databaseDiscovery() { return *m_databaseDiscovery; }
    RuntimeInstallQueue &runtimeDownloads() { return *m_runtimeDownloads; }
    ServiceManager &services() { return *m_services; }
    /// SQL services moved to a newer engine, and copies from other tools' servers.
    AppServiceMigration &serviceMigration() { return *m_serviceMigration; }
    /// The object-storage command-line client over the model's download settings.
    AppObjectStorage &objectStorage() { return *m_objectStorage; }
    /// A copy manager of the service migration's and its client context, for the database sheets
    /// the window makes and the refresh.
    std::unique_ptr<ExternalDatabaseCopyManager> makeDatabaseCopier();
    ExternalDatabaseClient::Context databaseClientContext() const;
    /// The data root the model was made for.
    const DataRoot &dataRoot() const { return m_settings.root; }
    ExternalDatabaseManager &externalDatabases() { return *m_externalDatabases; }
    ExternalDatabaseAdoptionStore &databaseAdoption() { return *m_databaseAdoption; }
    LocalRoutingManager &localRouting() { return *m_localRouting; }
    ControlServer &control() { return *m_control; }
    /// Where packages come from and what checks them; a page that makes a manager of its own (a
    /// runtime's extension manager) hands it the same hosts.
    const PackageSources &packageSources() const { return m_settings.sources; }
    GlobalShortcuts &shortcuts() { return *m_shortcuts; }
    /// Makes the pages' web views; the web engine is opened with the first.
    WebViews &webViews() { return *m_webViews; }
    ProjectTaskManager &projectTasks() { return *m_projectTasks; }
    TunnelManager &tunnels() { return *m_tunnels; }
    InspectorCapture &inspector() { return *m_inspector; }
    InspectorMailInbox &mailInbox() { return *m_mailInbox; }
    UpdateCoordinator &updates();
    /// The SPX and Xdebug managers and the PHP inspection of the debugging pages.
    AppProfiling &profiling() { return *m_profiling; }
    ReverbManager &reverb() { return *m_reverb; }
    PHPDeveloperTools &developerTools() { return *m_developerTools; }
    LaravelInstaller &laravelInstaller() { return *m_laravelInstaller; }
    WordPressInstaller &wordPressInstaller() { return *m_wordPressInstaller; }
    PHPMyAdminInstaller &phpMyAdmin() { return *m_phpMyAdmin; }
    /// Whether KIV opens at login.
    LoginItemManager &loginItem() { return *m_loginItem; }
    /// Takes KIV off this computer; its end asks the app to quit (terminationRequested).
    AppUninstaller &uninstaller() { return *m_uninstaller; }
    /// The app's stored preferences, which the Settings window writes and the model reads (the
    /// editor, terminal and Tinker choices).
    UserDefaults &defaults() { return *m_defaults; }

    /// The app's user defaults (the settings window's choices, such as "appearance").
    const UserDefaults &defaults() const { return *m_defaults; }

    /// The selection, the sheets asked for, the activity log and the error banner the pages observe.
    AppViewState &viewState() { return *m_viewState; }
    /// Runs the app's operations behind the load and shut-down gates and reports their failures;
    /// what workflows and pages are handed instead of the model.
    OperationRunner &runner() { return *m_runner; }
    /// The activity log and the banner's failure, which most workflows and pages report into.
    const std::deque<ActivityItem> &activity() const;
    const std::optional<QString> &error() const { return m_runner->error(); }
    void setError(std::optional<QString> error) { m_runner->setError(std::move(error)); }
    bool isShuttingDown() const { return m_runner->isShuttingDown(); }
    bool didLoad() const { return m_runner->didLoad(); }
    bool isRefreshing() const { return m_isRefreshing; }
    bool isRoutingSuspended() const { return m_routingSuspended; }
    /// How many operations run through `runOperation` now.
    std::size_t runningOperations() const { return m_runner->runningOperations(); }

    /// Whether the sibling product holds the shared data folder; while it must be relaunched, no
    /// operation runs. Watched while the data root is the shared folder.
    const WorkspaceCoexistence::Status &workspaceConflict() const;
    bool workspaceRequiresRelaunch();
    /// The running counts and the workspace conflict the window's summary and locks show.
    AppSelection &selection() { return *m_selection; }
    /// Local `.test` routing as the app drives it: refreshes, recovery and the set-up runs.
    AppRouting &routing() { return *m_routing; }
    /// The anonymous diagnostics document the General settings page exports.
    AppDiagnostics &diagnostics() { return *m_diagnostics; }

    int runningSiteCount() const;
    int runningServiceCount() const;
    int runningTaskCount() const;

    void record(const QString &text, bool failed) { m_runner->record(text, failed); }

    /// The main window's start: the first refresh, unless the sibling product holds the shared
    /// data folder; then nothing is discovered or started, and the guidance is shown.
    QCoro::Task<> startWorkspace();
    /// Runs or joins the environment refresh; never throws. Nothing runs while the sibling product
    /// holds the shared data folder.
    QCoro::Task<> refresh();
    /// `startWorkspace`, `refresh` or `stopAll` started from a menu, a timer or a page: run in the
    /// background and waited for by shut-down.
    void requestStartWorkspace();
    void requestRefresh();
    void requestStopAll();
    /// Stops every process KIV runs and records "Stopped all KIV processes", or, when a site's
    /// process still runs afterwards, which ones do; never throws.
    QCoro::Task<> stopAll();
    /// Marks the model as shutting down, cancels its work, waits for the commands of the command
    /// line in progress, then stops everything; a second call returns at once.
    QCoro::Task<> shutDown();

    /// Starts the automatic start of the marked sites unless it runs or the first refresh has not
    /// reached it yet.
    void scheduleAutomaticSites();
    void makeCreators();
    void startReverbAutomatically();

    /// The routing workflow's refresh and refresh on activation, for the refresh and the window.
    QCoro::Task<> refreshLocalRouting(CancellationToken cancel = {});
    void refreshRoutingWhenActive();

Q_SIGNALS:
    void activityChanged();
    /// One line was added to the activity log.
    void recorded(const QString &text, bool failed);
    void changed();
    void refreshFinished();
    /// Command-line requests other than `ping` may run: the first load has finished, or ended
    /// without finishing (shut-down, the sibling product), in which case the router refuses them.
    void controlRequestsAdmitted();
    /// Uninstall has finished: the app should quit now.
    void terminationRequested();

private:
    QCoro::Task<> refreshEnvironment();
    /// Shut-down has begun, or the sibling product took the shared data folder meanwhile.
    bool refreshMustEnd();
    /// One activity line for the private database copy servers the launch sweep ended, if any.
    void recordEndedPrivateCopies(const std::vector<std::int32_t> &servers);
    void prepareTerminalSetup();
    QCoro::Task<> enableDefaultPHPExtensions();
    QCoro::Task<> refreshProjects();
    void installCommandLinks();
    /// At the first load: takes service copies a crash cut short off the list (saying so in the
    /// activity log), then deletes their folders and the staging folders and temporary files of
    /// interrupted writes on a pool thread, while the app goes on.
    void clearCrashLeftovers();
    /// Stops what a KIV that ended without stopping its sites left of their processes, saying
    /// in the activity log how many it stopped, if any.
    QCoro::Task<> stopSiteLeftovers();
    /// Opens the control socket once (at launch before the first load): `ping` is answered at once
    /// and every other request waits until `admitControlRequests()`.
    void startControlServer();
    QCoro::Task<front::ControlResponse> answerControlRequest(front::ControlRequest request,
                                                             CancellationToken cancel,
                                                             std::function<void(const QString &)> notes);
    void admitControlRequests();
    /// A stopped site stops its sharing sessions.
    void wireSharing();
    /// Awaits `step` for at most the stop-step limit; never throws.
    QCoro::Task<> stopStep(QString name, QCoro::Task<> step);
    bool shouldStop() const { return m_runner->isShuttingDown(); }

    Settings m_settings;
    // Declared first, so destroyed last: a manager going away may still record a line or an
    // error, and the managers that keep preferences write them as they go.
    std::unique_ptr<UserDefaults> m_defaults;
    std::unique_ptr<AppViewState> m_viewState;
    std::unique_ptr<OperationRunner> m_runner;
    std::unique_ptr<ServiceEngineSource> m_serviceEngines;
    std::unique_ptr<SiteManager> m_sites;
    std::unique_ptr<RuntimeManager> m_runtimes;
    std::unique_ptr<RuntimeSiteWorkflow> m_runtimeWorkflow;
    std::unique_ptr<RuntimeInstallQueue> m_runtimeDownloads;
    std::unique_ptr<ServiceManager> m_services;
    std::unique_ptr<AppServiceMigration> m_serviceMigration;
    std::unique_ptr<AppObjectStorage> m_objectStorage;
    std::unique_ptr<ExternalDatabaseManager> m_externalDatabases;
    std::unique_ptr<ExternalDatabaseAdoptionStore> m_databaseAdoption;
    std::unique_ptr<LocalRoutingManager> m_localRouting;
    std::unique_ptr<GlobalShortcuts> m_shortcuts;
    std::unique_ptr<WebViews> m_webViews;
    std::unique_ptr<ProjectTaskManager> m_projectTasks;
    std::unique_ptr<InspectorCapture> m_inspector;
    std::unique_ptr<InspectorMailInbox> m_mailInbox;
    std::unique_ptr<AppProfiling> m_profiling;
    std::unique_ptr<ReverbManager> m_reverb;
    std::unique_ptr<PHPDeveloperTools> m_developerTools;
    std::unique_ptr<LaravelInstaller> m_laravelInstaller;
    std::unique_ptr<WordPressInstaller> m_wordPressInstaller;
    std::unique_ptr<PHPMyAdminInstaller> m_phpMyAdmin;
    std::unique_ptr<ControlServer> m_control;
    std::unique_ptr<TunnelManager> m_tunnels;
    std::unique_ptr<ControlRouter> m_router;
    std::unique_ptr<AppRuntimeChanges> m_runtimeChanges;
    // Before the site settings, which start sites through it.
    std::unique_ptr<AppSiteStart> m_siteStart;
    std::unique_ptr<AppSiteSettings> m_siteSettings;
    std::unique_ptr<AppDatabaseDiscovery> m_databaseDiscovery;
    std::unique_ptr<AppUpdates> m_updates;
    std::unique_ptr<AppProjects> m_projects;

    std::unique_ptr<BackgroundTask> m_requests;
    std::unique_ptr<BackgroundTask> m_automaticSiteTask;
    /// Loads the inspector's saved dump history once, beside the first refresh.
    std::unique_ptr<BackgroundTask> m_historyLoadTask;

    std::unique_ptr<LoginItemManager> m_loginItem;
    std::unique_ptr<AppUninstaller> m_uninstaller;
    std::unique_ptr<AppDiagnostics> m_diagnostics;
    std::unique_ptr<AppSelection> m_selection;
    std::unique_ptr<AppRouting> m_routing;
    bool m_controlRequestsAdmitted = false;
    /// Leftovers older than this are a finished run's; anything newer may be this run's work.
    QDateTime m_launchedAt = QDateTime::currentDateTimeUtc();
    bool m_isRefreshing = false;
    bool m_shutDownStarted = false;
    bool m_didPrepareTerminalSetup = false;
    bool m_automaticSiteStartupReady = false;
    bool m_routingSuspended = false;
};

} // namespace kiv
