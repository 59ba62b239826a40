// Quitting and Stop All: everything is cancelled first, then waited for one at a time, and the
// processes stop in order: sites, then routing, then services.
#include <QPointer>

#include "app/model/AppDatabaseDiscovery.h"
#include "app/model/AppModel.h"
#include "app/model/AppProfiling.h"
#include "app/model/AppRouting.h"
#include "app/model/AppSelection.h"
#include "app/model/BackgroundTask.h"
#include "app/support/GlobalShortcuts.h"
#include "core/control/ControlServer.h"
#include "core/creators/PHPDeveloperTools.h"
#include "core/creators/ReverbManager.h"
#include "core/externaldb/adoption/ExternalDatabaseAdoptionStore.h"
#include "core/externaldb/copy/ExternalDatabaseImportSource.h"
#include "core/foundation/NextSignal.h"
#include "core/inspector/InspectorCapture.h"
#include "core/profiling/InspectorSPX.h"
#include "core/projects/ProjectTaskManager.h"
#include "core/runtimes/RuntimeInstallQueue.h"
#include "core/runtimes/RuntimeManager.h"
#include "core/services/registry/ServiceManager.h"
#include "core/sharing/TunnelManager.h"
#include "core/sites/SiteManager.h"
#include "core/upgrades/coordinator/UpdateCoordinator.h"

namespace kiv {

namespace {

QCoro::Task<> endPrivateDatabaseCopies(QString servicesRoot)
{
    QCoro::Task<std::vector<std::int32_t>> ending =
        ExternalDatabaseImportSource::sweepLeftoverSnapshots(std::move(servicesRoot));
    co_await std::move(ending);
}

} // namespace

QCoro::Task<> AppModel::stopStep(QString name, QCoro::Task<> step)
{
    // The step runs under a watcher of its own; when the limit passes first, the watcher goes and
    // the step finishes on its own later.
    auto watcher = std::make_unique<BackgroundTask>();
    auto pending = std::make_shared<QCoro::Task<>>(std::move(step));
    watcher->add([pending](CancellationToken) { return std::move(*pending); });
    if (!watcher->isActive()) {
        co_return;
    }
    const auto ended = co_await NextSignal(watcher.get(), &BackgroundTask::idle, m_settings.stopStepLimit);
    if (!ended) {
        qWarning().noquote()
            << QStringLiteral("KIV stopped waiting for %1 after %2 seconds.")
                   .arg(name)
                   .arg(std::chrono::duration_cast<std::chrono::seconds>(m_settings.stopStepLimit).count());
    }
}

QCoro::Task<> AppModel::shutDown()
{
    if (m_shutDownStarted) {
        co_return;
    }
    m_shutDownStarted = true;
    QPointer<AppModel> self(this);
    m_selection->stopWatching();
    m_runner->beginShutDown();
    Q_EMIT changed();

    // Everything is asked to stop before anything is waited for, so the work winds down together.
    m_runtimeDownloads->cancelAll();
    m_databaseDiscovery->cancel();
    m_sites->stopWatchingParkedFolders();
    m_shortcuts->shutDown();
    m_automaticSiteTask->cancel();
    m_routing->cancel();
    m_profiling->xdebugInstallation().cancel();
    m_profiling->spxInstallation().cancel();
    m_runner->cancelOperations();
    // Update checks and the jobs of the update batch end before anything else is waited for.
    co_await stopStep(QStringLiteral("the update checks"), updates().stop());
    if (!self) {
        co_return;
    }

    // Commands of the command line in progress answer or end before anything stops; those still
    // waiting for the first load go on to the router, which refuses them as cancelled.
    admitControlRequests();
    co_await stopStep(QStringLiteral("the command-line connections"), m_control->shutdown());
    if (!self) {
        co_return;
    }
    m_runtimeDownloads->cancelAll();
    co_await stopStep(QStringLiteral("the runtime downloads"), m_runtimeDownloads->cancelAndWait());
    if (!self) {
        co_return;
    }
    // An install or Composer change started outside the queue puts back what it changed first.
    co_await stopStep(QStringLiteral("the runtime operation"), m_runtimes->cancelAndWait());
    if (!self) {
        co_return;
    }
    co_await stopStep(QStringLiteral("the service installation"), m_services->cancelAndWait());
    if (!self) {
        co_return;
    }
    co_await stopStep(QStringLiteral("the developer tools"), m_developerTools->cancelAndWait());
    if (!self) {
        co_return;
    }
    if (m_isRefreshing) {
        co_await stopStep(QStringLiteral("the refresh"), [](AppModel *model) -> QCoro::Task<> {
            co_await NextSignal(model, &AppModel::refreshFinished);
        }(this));
        if (!self) {
            co_return;
        }
    }
    std::vector<BackgroundTask *> tasks{m_requests.get(), m_automaticSiteTask.get()};
    for (BackgroundTask *task : m_routing->tasks()) {
        tasks.push_back(task);
    }
    tasks.push_back(m_historyLoadTask.get());
    tasks.push_back(&m_profiling->xdebugInstallation());
    tasks.push_back(&m_profiling->spxInstallation());
    for (BackgroundTask *task : tasks) {
        co_await stopStep(QStringLiteral("background work"), task->wait());
        if (!self) {
            co_return;
        }
    }
    co_await stopStep(QStringLiteral("background work"), m_databaseDiscovery->wait());
    if (!self) {
        co_return;
    }
    co_await stopStep(QStringLiteral("the running operations"), m_runner->waitForOperations());
    if (!self) {
        co_return;
    }
    // The database wizard's private copies end with the app at whatever step it was left, and
    // whoever holds them: each server is recorded beside its snapshot, which goes with it.
    if (m_runner->didLoad()) {
        co_await stopStep(QStringLiteral("the private database copies"),
                          endPrivateDatabaseCopies(databaseClientContext().servicesRoot));
        if (!self) {
            co_return;
        }
    }
    co_await stopAll();
}

QCoro::Task<> AppModel::stopAll()
{
    QPointer<AppModel> self(this);
    if (!m_routingSuspended) {
        m_routingSuspended = true;
        Q_EMIT changed();
    }
    m_routing->cancelRecovery();
    // Tunnels stop first: nothing may stay published while the sites behind it go away.
    co_await stopStep(QStringLiteral("the sharing tunnels"), m_tunnels->cancelAndWait());
    if (!self) {
        co_return;
    }
    m_projectTasks->stopAll();
    m_reverb->stopAll();
    // The receiver stops taking events; those it kept are written before the quit goes on.
    m_inspector->stop();
    m_profiling->spx().stopDashboard();
    // An app that never loaded the sibling product's workspace captured nothing, and must not
    // create a dump history in its folder on the way out.
    if (m_runner->didLoad() || !m_selection->workspaceConflict().requiresRelaunch) {
        co_await stopStep(QStringLiteral("the dump history"), m_inspector->flushHistory());
        if (!self) {
            co_return;
        }
    }
    m_sites->stopAll();
    co_await stopStep(QStringLiteral("local routing"), m_localRouting->stop());
    if (!self) {
        co_return;
    }
    co_await stopStep(QStringLiteral("the services"), m_services->stopAll());
    if (!self) {
        co_return;
    }
    co_await stopStep(QStringLiteral("the site processes"), SiteManager::waitForProcessCleanup());
    if (!self) {
        co_return;
    }
    // Also what an earlier run left, should the launch not have reached or ended it.
    co_await stopStep(QStringLiteral("the site processes of an earlier run"), stopSiteLeftovers());
    if (!self) {
        co_return;
    }
    QStringList running;
    for (const pid_t pid : m_sites->runningNotedProcesses()) {
        running << QString::number(pid);
    }
    if (!running.isEmpty()) {
        record(QStringLiteral("KIV could not stop all its processes: site processes still run (PID %1).")
                   .arg(running.join(QStringLiteral(", "))),
               true);
        co_return;
    }
    record(QStringLiteral("Stopped all KIV processes"), false);
}

} // namespace kiv
