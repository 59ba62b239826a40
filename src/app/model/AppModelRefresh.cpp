// The environment refresh: discovery of runtimes, services and projects, the command-line links,
// the first-load steps and the routing check, each step reporting its own failure.
#include <malloc.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QFile>
#include <QPointer>
#include <QThreadPool>

#include "app/model/AppDatabaseDiscovery.h"
#include "app/model/AppModel.h"
#include "app/model/AppRouting.h"
#include "app/model/AppRuntimeChanges.h"
#include "app/model/AppUpdates.h"
#include "app/model/AppViewState.h"
#include "app/model/BackgroundTask.h"
#include "app/support/KIVPerformance.h"
#include "core/control/ControlRouter.h"
#include "core/control/ControlServer.h"
#include "core/externaldb/copy/ExternalDatabaseImportSource.h"
#include "core/foundation/BackgroundWork.h"
#include "core/foundation/CancellationError.h"
#include "core/foundation/CrashLeftovers.h"
#include "core/foundation/EnvironmentMap.h"
#include "core/foundation/ErrorReply.h"
#include "core/foundation/KIVCommandPaths.h"
#include "core/foundation/KIVError.h"
#include "core/foundation/KIVPaths.h"
#include "core/foundation/LaunchPages.h"
#include "core/foundation/NextSignal.h"
#include "core/foundation/TaskLaunch.h"
#include "core/inspector/InspectorCapture.h"
#include "core/php/PHPExtensionManager.h"
#include "core/runtimes/RuntimeManager.h"
#include "core/services/registry/ServiceManager.h"
#include "core/sites/SiteManager.h"
#include "core/software/RuntimeFamily.h"
#include "core/terminal/TerminalIntegration.h"
#include "core/upgrades/coordinator/UpdateCoordinator.h"
#include "platform/defaults/UserDefaults.h"

namespace kiv {

namespace {

QString describe(const std::exception_ptr &error)
{
    return errorReply(error).sentence;
}

QCoro::Task<> finished()
{
    co_return;
}

/// The services marked to start with the app keep a failed start as their status only; the
/// activity log shows each with its sentence, as it does for the sites.
void recordAutomaticServiceFailures(AppModel &model)
{
    ServiceManager &services = model.services();
    for (const ServiceInstance &instance : services.instances()) {
        if (const std::optional<QString> failure = services.status(instance.id).error();
            instance.autoStart && failure) {
            model.record(QStringLiteral("Automatic startup · %1: %2").arg(instance.name, *failure), true);
        }
    }
}

} // namespace

QCoro::Task<> AppModel::startWorkspace()
{
    // With the sibling product on the shared folder the workspace stays unloaded: the guidance is
    // shown and the app waits to be quit.
    if (workspaceRequiresRelaunch()) {
        co_return;
    }
    QPointer<AppModel> self(this);
    // The socket is open before the first load's discoveries (the first runs of PHP, PHP-FPM and
    // Node.js): a client sees the app at once, and its requests wait for the load.
    startControlServer();
    co_await refresh();
    if (self) {
        admitControlRequests();
        // What the launch read and built only on the way (listings, the programs' answers, the
        // documents decoded, on the pool threads too) is freed by now, but the allocator keeps
        // its pages: about 0.3 MB the idle app would hold for nothing.
        malloc_trim(0);
        // Likewise the program's and its libraries' code and constants that only the launch ran
        // through, most of what the app holds of their files. Let go off the main thread, which
        // is answering the requests the load kept waiting.
        QThreadPool::globalInstance()->start([] { LaunchPages::release(); });
    }
}

QCoro::Task<> AppModel::refresh()
{
    if (m_runner->isShuttingDown() || workspaceRequiresRelaunch()) {
        co_return;
    }
    QPointer<AppModel> self(this);
    if (m_isRefreshing) {
        // Joining the running refresh: one run serves every caller.
        co_await NextSignal(this, &AppModel::refreshFinished);
        co_return;
    }
    if (m_inspector->isLoadingHistory() && !m_historyLoadTask->isActive()) {
        m_historyLoadTask->startIfIdle([this](CancellationToken) -> QCoro::Task<> {
            return KIVPerformance::measure(QStringLiteral("InspectorHistory"),
                                           [this] { return m_inspector->loadHistory(); });
        });
    }
    m_isRefreshing = true;
    Q_EMIT changed();
    const std::function<QCoro::Task<>()> work = [this] { return refreshEnvironment(); };
    co_await KIVPerformance::measure(QStringLiteral("WorkspaceRefresh"), work);
    if (!self) {
        co_return;
    }
    m_isRefreshing = false;
    Q_EMIT changed();
    Q_EMIT refreshFinished();
}

QCoro::Task<> AppModel::refreshEnvironment()
{
    QPointer<AppModel> self(this);
    if (refreshMustEnd()) {
        co_return;
    }
    if (!m_didPrepareTerminalSetup) {
        m_didPrepareTerminalSetup = true;
        prepareTerminalSetup();
    }
    // The three discoveries run side by side; the refresh goes on when all have finished.
    // At launch Composer's version is read after the window and the control socket are up.
    QCoro::Task<> runtimesFound = KIVPerformance::measure(QStringLiteral("RuntimeDiscovery"), [this] {
        return m_runner->didLoad() ? m_runtimes->refresh() : m_runtimes->refreshReadingComposerLater();
    });
    QCoro::Task<> servicesFound =
        KIVPerformance::measure(QStringLiteral("ServiceDiscovery"), [this] { return m_services->refresh(); });
    QCoro::Task<> projectsFound =
        KIVPerformance::measure(QStringLiteral("ProjectDiscovery"), [this] { return refreshProjects(); });
    co_await std::move(runtimesFound);
    co_await std::move(servicesFound);
    co_await std::move(projectsFound);
    if (!self || refreshMustEnd()) {
        co_return;
    }
    m_viewState->repairSiteSelection(m_sites->sites());
    installCommandLinks();
    if (!m_runner->didLoad()) {
        co_await enableDefaultPHPExtensions();
        if (!self || refreshMustEnd()) {
            co_return;
        }
        clearCrashLeftovers();
        // Before any site can start: a port a dead KIV's dev server holds is the site's own.
        QCoro::Task<> sitesSwept = stopSiteLeftovers();
        co_await std::move(sitesSwept);
        if (!self || refreshMustEnd()) {
            co_return;
        }
        // Before any import can start: a snapshot left by an earlier run is no one's any more.
        QCoro::Task<std::vector<std::int32_t>> sweeping =
            ExternalDatabaseImportSource::sweepLeftoverSnapshots(databaseClientContext().servicesRoot);
        const std::vector<std::int32_t> endedCopies = co_await std::move(sweeping);
        if (!self || refreshMustEnd()) {
            co_return;
        }
        recordEndedPrivateCopies(endedCopies);
        m_runner->markLoaded();
        // Opened here when the first load did not come from the launch's `startWorkspace`.
        startControlServer();
        admitControlRequests();
        co_await m_services->startAutomatically();
        if (!self || refreshMustEnd()) {
            co_return;
        }
        recordAutomaticServiceFailures(*this);
    }
    if (m_settings.checksForUpdates) {
        updates().start();
    }
    m_automaticSiteStartupReady = true;
    scheduleAutomaticSites();
    startReverbAutomatically();
    if (!m_settings.hasCustomHome) {
        co_await m_localRouting->refreshSystemStatus();
        if (!self || refreshMustEnd()) {
            co_return;
        }
        co_await m_localRouting->repairFailedHelperRegistrationIfNeeded(true);
        if (!self || refreshMustEnd()) {
            co_return;
        }
        co_await refreshLocalRouting();
        if (!self) {
            co_return;
        }
        m_databaseDiscovery->discoverExistingDatabases();
    }
    Q_EMIT changed();
}

void AppModel::recordEndedPrivateCopies(const std::vector<std::int32_t> &servers)
{
    if (servers.empty()) {
        return;
    }
    QStringList pids;
    for (const std::int32_t pid : servers) {
        pids << QString::number(pid);
    }
    record(servers.size() == 1
               ? QStringLiteral("Ended the private database copy server (PID %1) that an earlier run of KIV "
                                "left running, and removed its snapshot.")
                     .arg(pids.front())
               : QStringLiteral("Ended %1 private database copy servers (PIDs %2) that an earlier run of KIV "
                                "left running, and removed their snapshots.")
                     .arg(servers.size())
                     .arg(pids.join(QStringLiteral(", "))),
           false);
}

void AppModel::clearCrashLeftovers()
{
    try {
        for (const ServiceManager::DroppedInstance &dropped : m_services->dropUnfinishedCopies()) {
            record(
                (dropped.work == UnfinishedServiceCopy::Work::creation
                     ? QStringLiteral("Removed the unfinished service %1: KIV ended before the site it was "
                                      "made for was created.")
                     : QStringLiteral("Removed the unfinished service copy %1: KIV ended before its data "
                                      "was copied completely."))
                    .arg(dropped.name),
                true);
        }
    } catch (...) {
        record(QStringLiteral("Unfinished service copies: ") + describe(std::current_exception()), true);
    }
    launchLogged(this, m_services->removeUnfinishedFolders());
    auto sweeping = [root = m_settings.root, before = m_launchedAt,
                     settings = QStringList{m_defaults->filePath(), m_updates->settingsFile()}] {
        CrashLeftovers::sweep(root, before);
        for (const QString &file : settings) {
            UserDefaults::sweepLeftovers(file, before);
        }
    };
    launchLogged(this, runInBackground(std::move(sweeping)));
}

QCoro::Task<> AppModel::stopSiteLeftovers()
{
    QPointer<AppModel> self(this);
    QCoro::Task<std::size_t> stopping = m_sites->stopLeftoversOfEarlierRuns();
    const std::size_t stopped = co_await std::move(stopping);
    if (self && stopped > 0) {
        record(stopped == 1
                   ? QStringLiteral("Stopped 1 site process that an earlier run of KIV left running.")
                   : QStringLiteral("Stopped %1 site processes that an earlier run of KIV left running.")
                         .arg(stopped),
               false);
    }
}

bool AppModel::refreshMustEnd()
{
    // Each step writes to the data root or starts work there, which the sibling product may have
    // taken since the refresh began.
    return shouldStop() || workspaceRequiresRelaunch();
}

void AppModel::prepareTerminalSetup()
{
    // The command folder the shell lines and shims name, then the installed PATH blocks brought
    // up to date; a refusal never repeats this launch.
    const QString root = m_settings.root.path();
    const QString home = KIVPaths::home();
    const EnvironmentMap environment = currentEnvironment();
    try {
        KIVCommandPaths::prepare(root, home, environment);
    } catch (...) {
        record(QStringLiteral("Terminal setup: ") + describe(std::current_exception()), true);
        return;
    }
    try {
        if (!TerminalIntegration::migrateInstalled(root, home, environment).isEmpty()) {
            record(
                QStringLiteral("Updated terminal setup to KIV paths. Open a new terminal window to use them. "
                               "Previous settings were backed up."),
                false);
        }
    } catch (...) {
        record(QStringLiteral("Terminal setup: ") + describe(std::current_exception()), true);
    }
}

QCoro::Task<> AppModel::enableDefaultPHPExtensions()
{
    QPointer<AppModel> self(this);
    const std::vector<RuntimeInstallation> installations = m_runtimes->installations();
    for (const RuntimeInstallation &installation : installations) {
        if (installation.family != RuntimeFamily::php || !installation.isManaged()) {
            continue;
        }
        try {
            PHPExtensionManager extensions(m_settings.root);
            co_await extensions.enableBundledDefaults(installation);
        } catch (const CancellationError &) {
        } catch (...) {
            if (self) {
                record(QStringLiteral("PHP %1 extension setup: ").arg(installation.version) +
                           describe(std::current_exception()),
                       true);
            }
        }
        if (!self || shouldStop()) {
            co_return;
        }
    }
}

QCoro::Task<> AppModel::refreshProjects()
{
    // A site list this version may not change takes neither the default folder nor the parked
    // folders' new projects: each would be refused unasked, and the Sites page already says why.
    if (m_sites->changesRefusal()) {
        co_return;
    }
    QPointer<AppModel> self(this);
    try {
        co_await m_sites->configureDefaultProjectFolderIfNeeded(KIVPaths::projects(), false);
        if (self && !shouldStop()) {
            co_await m_sites->rescanParkedInBackground();
        }
    } catch (const CancellationError &) {
    } catch (...) {
        if (self && !shouldStop()) {
            setError(describe(std::current_exception()));
        }
    }
}

void AppModel::installCommandLinks()
{
    if (m_settings.commandLineTool.isEmpty()) {
        return;
    }
    try {
        const QString bin = KIVPaths::ensureDirectory(m_settings.root.bin());
        for (const QString &name : {QStringLiteral("kiv"), QStringLiteral("marlo")}) {
            const QString path = bin + QLatin1Char('/') + name;
            const QByteArray encoded = QFile::encodeName(path);
            struct stat existing = {};
            if (::lstat(encoded.constData(), &existing) == 0 && S_ISLNK(existing.st_mode)) {
                char destination[4096];
                const ssize_t length = ::readlink(encoded.constData(), destination, sizeof destination);
                if (length > 0 && QFile::decodeName(QByteArray(destination, static_cast<int>(length))) ==
                                      m_settings.commandLineTool) {
                    continue;
                }
                if (::unlink(encoded.constData()) != 0) {
                    throw KIVError(QStringLiteral("%1 could not be removed.").arg(path));
                }
            }
            if (::lstat(encoded.constData(), &existing) == 0) {
                continue; // a file of the user's own: left alone
            }
            if (::symlink(QFile::encodeName(m_settings.commandLineTool).constData(), encoded.constData()) !=
                0) {
                throw KIVError(
                    QStringLiteral("%1 could not be linked to %2.").arg(path, m_settings.commandLineTool));
            }
        }
    } catch (...) {
        record(QStringLiteral("Could not install CLI link: ") + describe(std::current_exception()), true);
    }
}

void AppModel::startControlServer()
{
    if (m_router) {
        return;
    }
    m_router =
        std::make_unique<ControlRouter>(m_sites.get(), m_runtimes.get(), m_services.get(),
                                        m_projectTasks.get(), m_runtimeWorkflow.get(), m_inspector.get());
    m_router->setTunnelManager(m_tunnels.get());
    LocalRoutingManager *routing = m_localRouting.get();
    m_router->urlProvider = [routing](const Site &site) {
        const std::optional<QUrl> url = routing->displayURL(site);
        return url ? url->toString(QUrl::StripTrailingSlash) : site.localURL();
    };
    // The command line's installs share the window's download queue: the same release asked for
    // on both roads is downloaded once.
    m_router->installRelease = [changes = m_runtimeChanges.get()](RuntimeRelease release,
                                                                  CancellationToken cancel) {
        return changes->installOrJoin(std::move(release), std::move(cancel));
    };
    m_router->onSiteStarted = [this](Site) -> QCoro::Task<> {
        // A start from the command line ends a Stop All's suspension of routing, as one here does.
        m_routingSuspended = false;
        m_routing->scheduleRefresh();
        return finished();
    };
    try {
        m_control->start(
            [this](front::ControlRequest request, CancellationToken cancel, ControlServer::Notes notes) {
                return answerControlRequest(std::move(request), std::move(cancel), std::move(notes));
            });
    } catch (...) {
        record(QStringLiteral("Command-line connection: ") + describe(std::current_exception()), true);
    }
}

QCoro::Task<front::ControlResponse> AppModel::answerControlRequest(front::ControlRequest request,
                                                                   CancellationToken cancel,
                                                                   std::function<void(const QString &)> notes)
{
    QPointer<AppModel> self(this);
    if (!m_controlRequestsAdmitted && request.command != "ping") {
        co_await NextSignal(this, &AppModel::controlRequestsAdmitted);
        if (!self) {
            co_return front::ControlResponse{request.id, false, "KIV is quitting.", std::nullopt};
        }
    }
    co_return co_await m_router->handle(std::move(request), std::move(cancel), std::move(notes));
}

void AppModel::admitControlRequests()
{
    if (m_controlRequestsAdmitted) {
        return;
    }
    m_controlRequestsAdmitted = true;
    Q_EMIT controlRequestsAdmitted();
}

} // namespace kiv
