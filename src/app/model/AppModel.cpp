#include "app/model/AppModel.h"

#include <QCoreApplication>
#include <QTimer>

#include "app/model/AppDatabaseDiscovery.h"
#include "app/model/AppDiagnostics.h"
#include "app/model/AppInstallation.h"
#include "app/model/AppObjectStorage.h"
#include "app/model/AppProfiling.h"
#include "app/model/AppProjects.h"
#include "app/model/AppRouting.h"
#include "app/model/AppRuntimeChanges.h"
#include "app/model/AppSelection.h"
#include "app/model/AppServiceMigration.h"
#include "app/model/AppSiteSettings.h"
#include "app/model/AppSiteStart.h"
#include "app/model/AppUninstaller.h"
#include "app/model/AppUpdates.h"
#include "app/model/AppViewState.h"
#include "app/model/BackgroundTask.h"
#include "app/model/LoginItemManager.h"
#include "app/model/ManagerWiring.h"
#include "app/support/GlobalShortcuts.h"
#include "app/support/WebViews.h"
#include "core/control/ControlRouter.h"
#include "core/control/ControlServer.h"
#include "core/creators/LaravelInstaller.h"
#include "core/creators/PHPDeveloperTools.h"
#include "core/creators/PHPMyAdminInstaller.h"
#include "core/creators/ReverbManager.h"
#include "core/creators/WordPressInstaller.h"
#include "core/externaldb/adoption/ExternalDatabaseAdoptionStore.h"
#include "core/externaldb/connections/ExternalDatabaseClient.h"
#include "core/externaldb/connections/ExternalDatabaseManager.h"
#include "core/externaldb/copy/ExternalDatabaseCopyManager.h"
#include "core/foundation/EnvironmentMap.h"
#include "core/foundation/ErrorReply.h"
#include "core/foundation/KIVIdentity.h"
#include "core/foundation/KIVPaths.h"
#include "core/foundation/WorkspaceCoexistence.h"
#include "core/inspector/InspectorCapture.h"
#include "core/inspector/InspectorMailInbox.h"
#include "core/projects/ProjectTaskManager.h"
#include "core/runtimechanges/RuntimeSiteWorkflow.h"
#include "core/runtimes/RuntimeInstallQueue.h"
#include "core/runtimes/RuntimeManager.h"
#include "core/services/registry/ServiceManager.h"
#include "core/sharing/TunnelManager.h"
#include "core/sites/SiteManager.h"
#include "core/software/RuntimeRelease.h"
#include "core/upgrades/coordinator/UpdateCoordinator.h"
#include "platform/defaults/UserDefaults.h"
#include "platform/trust/NssTrustStore.h"

namespace kiv {

AppModel::AppModel(Settings settings, QObject *parent)
    : QObject(parent)
    , m_settings(std::move(settings))
    , m_requests(std::make_unique<BackgroundTask>())
    , m_automaticSiteTask(std::make_unique<BackgroundTask>())
    , m_historyLoadTask(std::make_unique<BackgroundTask>())
{
    const DataRoot &root = m_settings.root;
    m_defaults = KIVIdentity::userDefaults();
    m_viewState = std::make_unique<AppViewState>(*m_defaults);
    connect(m_viewState.get(), &AppViewState::changed, this, &AppModel::changed);
    connect(m_viewState.get(), &AppViewState::activityChanged, this, &AppModel::activityChanged);
    connect(m_viewState.get(), &AppViewState::recorded, this, &AppModel::recorded);
    m_runner = std::make_unique<OperationRunner>(
        *m_viewState, OperationRunner::Workspace{
                          .requiresRelaunch = [this] { return workspaceRequiresRelaunch(); },
                          .load = [this] { return refresh(); },
                          .isRefreshing = [this] { return m_isRefreshing; },
                      });
    m_loginItem = std::make_unique<LoginItemManager>(*m_defaults,
                                                     KIVPaths::configuration() + QStringLiteral("/autostart"),
                                                     QCoreApplication::applicationFilePath());
    m_serviceEngines = ManagerWiring::serviceEngines(root, m_settings.sources, m_settings.downloadSession);
    m_sites =
        std::make_unique<SiteManager>(ManagerWiring::sites(root, m_settings.sources, m_settings.sitePorts));
    m_runtimes = std::make_unique<RuntimeManager>(
        ManagerWiring::runtimes(root, m_settings.sources, m_settings.downloadSession));
    m_runtimeWorkflow = std::make_unique<RuntimeSiteWorkflow>(m_sites.get(), m_runtimes.get());
    RuntimeManager *runtimes = m_runtimes.get();
    RuntimeSiteWorkflow *workflow = m_runtimeWorkflow.get();
    // A download waits while a runtime change restarts sites: it would install under their feet.
    m_runtimeDownloads = std::make_unique<RuntimeInstallQueue>(
        [runtimes, workflow] { return !runtimes->isBusy() && !workflow->isBusy(); },
        [runtimes] { return runtimes->operation(); });
    m_services = std::make_unique<ServiceManager>(
        ServiceManager::Context{.root = root,
                                .engines = m_serviceEngines.get(),
                                .trustStore = NssTrustStore::userDefault(KIVPaths::home()),
                                .ports = m_settings.servicePorts});
    m_serviceMigration = std::make_unique<AppServiceMigration>(*m_runner, *m_services, m_settings.sources);
    m_objectStorage =
        std::make_unique<AppObjectStorage>(*m_services, m_settings.sources, m_settings.downloadSession);
    m_externalDatabases = ExternalDatabaseManager::standard(
        root, m_settings.sources.signedPackages.as<PrebuiltServiceDownload::Configuration>());
    m_databaseAdoption = std::make_unique<ExternalDatabaseAdoptionStore>(m_settings.root);
    m_databaseDiscovery = std::make_unique<AppDatabaseDiscovery>(*m_runner, *m_services, *m_externalDatabases,
                                                                 *m_databaseAdoption);
    connect(this, &AppModel::changed, m_databaseDiscovery.get(),
            [discovery = m_databaseDiscovery.get()] { discovery->offerDatabaseAdoptionIfNeeded(); });
    connect(m_databaseDiscovery.get(), &AppDatabaseDiscovery::changed, this, &AppModel::changed);
    m_localRouting = std::make_unique<LocalRoutingManager>(m_settings.routing);
    m_routing = std::make_unique<AppRouting>(AppRouting::Context{
        .runner = *m_runner,
        .sites = *m_sites,
        .routing = *m_localRouting,
        .hasCustomHome = m_settings.hasCustomHome,
        .isSuspended = [this] { return m_routingSuspended; },
        .requiresRelaunch = [this] { return workspaceRequiresRelaunch(); },
        .installWebTools =
            [this](CancellationToken cancel) {
                return m_siteStart->installWebToolsIfNeeded(std::move(cancel));
            },
    });
    m_runtimeChanges = std::make_unique<AppRuntimeChanges>(*m_runner, root.path(), *m_runtimes,
                                                           *m_runtimeWorkflow, *m_runtimeDownloads);
    m_siteStart = std::make_unique<AppSiteStart>(AppSiteStart::Context{
        .runner = *m_runner,
        .sites = *m_sites,
        .runtimes = *m_runtimes,
        .refresh = [this] { return refresh(); },
        .resumeRouting =
            [this] {
                if (m_routingSuspended) {
                    m_routingSuspended = false;
                    Q_EMIT changed();
                }
            },
        .router = [this] { return m_router.get(); },
        .automaticStarts = *m_automaticSiteTask,
    });
    AppSiteStart *siteStart = m_siteStart.get();
    m_siteSettings = std::make_unique<AppSiteSettings>(
        *m_runner, *m_sites,
        [siteStart](Site site, CancellationToken cancel) {
            return siteStart->startSiteProcess(std::move(site), false, std::move(cancel));
        },
        [siteStart](CancellationToken cancel) {
            return siteStart->installWebToolsIfNeeded(std::move(cancel));
        });
    connect(m_siteSettings.get(), &AppSiteSettings::changed, this, &AppModel::changed);
    // Whether a runtime change may start follows the model's load, refresh and shut-down.
    connect(this, &AppModel::changed, m_runtimeChanges.get(), &AppRuntimeChanges::changed);
    m_updates = std::make_unique<AppUpdates>(
        *m_runner, [this] { return shutDown(); }, *m_runtimes, *m_runtimeDownloads, *m_runtimeChanges,
        *m_services, *m_defaults, m_settings.downloadSession,
        AppInstallation::debianPackageOf(
            m_settings.applicationProgram.isEmpty() ? QCoreApplication::applicationFilePath()
                                                    : m_settings.applicationProgram,
            m_settings.dpkgInfo.isEmpty() ? AppInstallation::dpkgInfoFolder : m_settings.dpkgInfo));
    m_projects = std::make_unique<AppProjects>(AppProjects::Context{
        .runner = *m_runner,
        .viewState = *m_viewState,
        .sites = *m_sites,
        .runtimes = *m_runtimes,
        .defaults = *m_defaults,
        .root = root,
        .requests = *m_requests,
    });
    m_shortcuts = std::make_unique<GlobalShortcuts>(*m_defaults);
    m_webViews = std::make_unique<WebViews>();
    m_projectTasks = std::make_unique<ProjectTaskManager>(root);
    m_tunnels = std::make_unique<TunnelManager>(root, std::nullopt,
                                                m_settings.domainDiscovery ? *m_settings.domainDiscovery
                                                                           : CloudflareDomainDiscovery());
    makeCreators();
    // The saved history is opened by the first refresh, so checking it never delays start-up.
    m_inspector = std::make_unique<InspectorCapture>(root, true);
    m_mailInbox = std::make_unique<InspectorMailInbox>(
        m_services.get(), [runner = m_runner.get()](RunStep step, CancellationToken cancel) {
            return runner->runOperation(std::move(step), std::move(cancel));
        });
    m_profiling = std::make_unique<AppProfiling>(AppProfiling::Sources{
        .root = root,
        .packages = m_settings.sources,
        .downloadSession = m_settings.downloadSession,
        .spxReleaseFeed = m_settings.spxReleaseFeed,
        .peclHost = m_settings.peclHost,
    });
    m_control = std::make_unique<ControlServer>(root.path(), m_settings.isDefaultRoot);
    m_uninstaller = std::make_unique<AppUninstaller>(AppUninstaller::Context{
        .program = m_settings.applicationProgram,
        .dpkgInfo = m_settings.dpkgInfo,
        .sites = *m_sites,
        .runtimes = *m_runtimes,
        .localRouting = *m_localRouting,
        .loginItem = *m_loginItem,
        .defaults = *m_defaults,
        .runner = *m_runner,
        .shutDown = [this] { return shutDown(); },
        .quit = [this] { Q_EMIT terminationRequested(); },
        .record = [this](const QString &text) { record(text, false); },
    });
    m_diagnostics = std::make_unique<AppDiagnostics>(AppDiagnostics::Context{
        .bin = root.bin(),
        .sites = *m_sites,
        .runtimes = *m_runtimes,
        .services = *m_services,
        .localRouting = *m_localRouting,
        .inspector = *m_inspector,
    });
    // The sibling product's preferences are copied once, after the managers read their own.
    KIVIdentity::migratePreferences(*m_defaults, *KIVIdentity::legacyUserDefaults(), currentEnvironment());
    m_viewState->restoreSelections();
    wireSharing();
    m_selection = std::make_unique<AppSelection>(AppSelection::Context{
        .runner = *m_runner,
        .sites = *m_sites,
        .services = *m_services,
        .reverb = *m_reverb,
        .projectTasks = *m_projectTasks,
        .root = root.path(),
        .watchPeriod = m_settings.workspaceWatchPeriod,
    });
    connect(m_selection.get(), &AppSelection::changed, this, &AppModel::changed);
    m_selection->watchWorkspace();
    // Files of the user's choices that could not be read were kept beside them: said once, here.
    if (const std::optional<QString> &problem = m_defaults->problem()) {
        setError(*problem);
        record(*problem, true);
    }
    if (const std::optional<QString> &notice = m_inspector->configurationNotice()) {
        record(*notice, true);
    }
    m_defaults->setFailureHandler(
        [runner = m_runner.get()](const QString &sentence) { runner->reportUnawaitedFailure(sentence); });

    // Every callback holds the model through the managers it owns, which die with it.
    connect(m_sites.get(), &SiteManager::automaticStartupNeeded, this, [this] { scheduleAutomaticSites(); });
    // A failure the banner shows goes once its site or service runs, by whichever road.
    connect(m_sites.get(), &SiteManager::changed, m_runner.get(), &OperationRunner::recheckBanner);
    connect(m_services.get(), &ServiceManager::changed, m_runner.get(), &OperationRunner::recheckBanner);
    connect(m_sites.get(), &SiteManager::runningSitesChanged, this, [this] { m_routing->scheduleRefresh(); });
    connect(m_sites.get(), &SiteManager::authorityRemade, this,
            [this](const QString &sentence) { record(sentence, true); });
    connect(m_sites.get(), &SiteManager::siteStopped, this, [this](const Site &site) {
        if (m_router) {
            m_router->siteDidStop(site);
        }
        m_projectTasks->stop(site.id);
    });
    m_localRouting->setOnUnexpectedExit([this](std::int32_t) { m_routing->recover(); });
    m_runtimeDownloads->onCompletion = [this](const RuntimeRelease &release,
                                              const RuntimeInstallQueue::Status &status) {
        if (m_runner->isShuttingDown()) {
            return;
        }
        const QString what = title(release.family) + QLatin1Char(' ') + release.version;
        switch (status.kind) {
        case RuntimeInstallQueue::Status::Kind::completed:
            record(QStringLiteral("Installed ") + what, false);
            break;
        case RuntimeInstallQueue::Status::Kind::cancelled:
            record(QStringLiteral("Cancelled ") + what + QStringLiteral(" download"), false);
            break;
        case RuntimeInstallQueue::Status::Kind::failed:
            record(what + QStringLiteral(": ") + status.failure, true);
            break;
        default:
            break;
        }
    };
}

AppModel::~AppModel()
{
    // What is saved while the members go (a page's last state) has nobody left to tell.
    m_defaults->setFailureHandler({});
}

UpdateCoordinator &AppModel::updates()
{
    return m_updates->coordinator();
}

QCoro::Task<> AppModel::refreshLocalRouting(CancellationToken cancel)
{
    return m_routing->refreshLocalRouting(std::move(cancel));
}

void AppModel::refreshRoutingWhenActive()
{
    m_routing->refreshWhenActive();
}

const WorkspaceCoexistence::Status &AppModel::workspaceConflict() const
{
    return m_selection->workspaceConflict();
}

bool AppModel::workspaceRequiresRelaunch()
{
    return m_selection->workspaceRequiresRelaunch();
}

int AppModel::runningSiteCount() const
{
    return m_selection->runningSiteCount();
}

int AppModel::runningServiceCount() const
{
    return m_selection->runningServiceCount();
}

int AppModel::runningTaskCount() const
{
    return m_selection->runningTaskCount();
}

std::unique_ptr<ExternalDatabaseCopyManager> AppModel::makeDatabaseCopier()
{
    return m_serviceMigration->makeDatabaseCopier();
}

ExternalDatabaseClient::Context AppModel::databaseClientContext() const
{
    return m_serviceMigration->databaseClientContext();
}

const std::deque<ActivityItem> &AppModel::activity() const
{
    return m_viewState->activity();
}

void AppModel::requestStartWorkspace()
{
    m_requests->add([this](CancellationToken) { return startWorkspace(); });
}

void AppModel::requestRefresh()
{
    m_requests->add([this](CancellationToken) { return refresh(); });
}

void AppModel::requestStopAll()
{
    m_requests->add([this](CancellationToken) { return stopAll(); });
}

void AppModel::scheduleAutomaticSites()
{
    if (m_automaticSiteStartupReady) {
        m_siteStart->scheduleAutomaticSites();
    }
}

} // namespace kiv
