#include "core/control/ControlRequestText.h"
#include "core/control/ControlRouter.h"
#include "core/sharing/TunnelManager.h"

#include <QRegularExpression>
#include <QScopeGuard>
#include <QUuid>

#include "core/foundation/CancellationError.h"
#include "core/foundation/KIVError.h"
#include "core/projects/ProjectTaskManager.h"
#include "core/runtimes/RuntimeManager.h"
#include "core/serving/SitePort.h"
#include "core/sites/Site.h"
#include "core/sites/SiteManager.h"

namespace kiv {

namespace {

/// The port every task gets when none is asked for; only the Reverb and frontend tasks use it.
constexpr int defaultTaskPort = 18080;

ProjectTaskKind taskKind(const QString &word)
{
    if (word == QLatin1String("composer-install")) {
        return ProjectTaskKind::composerInstall;
    }
    if (word == QLatin1String("npm-install")) {
        return ProjectTaskKind::npmInstall;
    }
    if (const std::optional<ProjectTaskKind> kind = ProjectTaskKinds::fromRawValue(word)) {
        return *kind;
    }
    throw KIVError(
        QStringLiteral("Choose queue, scheduler, reverb, frontend, composer-install, or npm-install."));
}

front::ControlValue taskRecord(const ProjectTask &task)
{
    front::ControlValue record = front::ControlValue::object();
    record.set("id", task.id.toStdString());
    record.set("siteID", task.siteID.toString(QUuid::WithoutBraces).toUpper().toStdString());
    record.set("kind", ProjectTaskKinds::rawValue(task.kind).toStdString());
    record.set("running", task.isRunning);
    record.set("exitCode", task.exitCode ? front::ControlValue(static_cast<double>(*task.exitCode))
                                         : front::ControlValue());
    record.set("logPath", task.logPath.toStdString());
    return record;
}

QString statusWord(const ProjectTask &task)
{
    if (task.isRunning) {
        return QStringLiteral("Running");
    }
    if (!task.exitCode) {
        return QStringLiteral("Stopped");
    }
    return QStringLiteral("Exited (%1)").arg(*task.exitCode);
}

/// The "port" argument of a start: only for the Reverb and frontend tasks, a base-10 integer
/// in 1024...65535.
int taskPort(const front::ControlRequest &request, ProjectTaskKind kind)
{
    const std::optional<QString> text = requestArgument(request, "port");
    if (!text) {
        return defaultTaskPort;
    }
    static const QRegularExpression integer(QStringLiteral("\\A[+-]?[0-9]+\\z"));
    bool fits = false;
    const qlonglong port = integer.match(*text).hasMatch() ? text->toLongLong(&fits) : 0;
    if (!ProjectTaskKinds::takesPort(kind) || !fits || port < 1024 || port > 65535) {
        throw KIVError(
            QStringLiteral("Only frontend and Reverb tasks accept a port between 1024 and 65535."));
    }
    return static_cast<int>(port);
}

} // namespace

void ControlRouter::siteDidStop(const Site &site)
{
    const QString prefix = site.id.toString(QUuid::WithoutBraces).toUpper() + QLatin1Char('-');
    std::erase_if(m_pendingTaskStarts,
                  [&prefix](const auto &entry) { return entry.first.startsWith(prefix); });
    if (m_projectTasks) {
        m_projectTasks->stop(site.id);
    }
    // No tunnel may point at a site that no longer runs.
    if (m_tunnels || m_ownTunnels) {
        tunnels().stopSite(site.id);
    }
    if (onSiteStopped) {
        onSiteStopped(site);
    }
}

front::ControlResponse ControlRouter::listTasks(const front::ControlRequest &request) const
{
    std::optional<QUuid> filter;
    if (request.arguments.contains("site")) {
        filter = site(request).id;
    }
    QStringList lines;
    front::ControlValue records = front::ControlValue::array();
    for (const ProjectTask &task : m_projectTasks->tasks()) {
        if (filter && task.siteID != *filter) {
            continue;
        }
        lines << task.id + QLatin1Char('\t') + ProjectTaskKinds::title(task.kind) + QLatin1Char('\t') +
                     statusWord(task);
        records.append(taskRecord(task));
    }
    return response(request, lines.join(QLatin1Char('\n')), records);
}

QCoro::Task<front::ControlResponse> ControlRouter::handleTasks(front::ControlRequest request,
                                                               CancellationToken cancel)
{
    const QString command = QString::fromStdString(request.command);
    if (command == QLatin1String("tasks.list")) {
        co_return listTasks(request);
    }
    if (command != QLatin1String("tasks.start") && command != QLatin1String("tasks.stop") &&
        command != QLatin1String("tasks.logs")) {
        throw KIVError(QStringLiteral("Unknown command: %1.").arg(command));
    }
    const Site found = site(request);
    if (found.kind == SiteKind::proxy) {
        throw KIVError(
            QStringLiteral("Proxy sites do not own project tasks. Choose the linked application project."));
    }
    const ProjectTaskKind kind = taskKind(required(QStringLiteral("kind"), request));
    if (command == QLatin1String("tasks.stop")) {
        co_return co_await stopTask(std::move(request), found, kind);
    }
    if (command == QLatin1String("tasks.logs")) {
        const std::optional<ProjectTask> task = m_projectTasks->task(found, kind);
        if (!task) {
            throw KIVError(QStringLiteral("This project task has not run in the current app session."));
        }
        co_return response(request, boundedLog(task->logPath));
    }
    co_return co_await startTask(std::move(request), found, kind, std::move(cancel));
}

QCoro::Task<front::ControlResponse> ControlRouter::stopTask(front::ControlRequest request, Site site,
                                                            ProjectTaskKind kind)
{
    // A start of the same task still preparing then fails its re-check and starts nothing.
    m_pendingTaskStarts.erase(ProjectTask::identifier(site.id, kind));
    if (const std::optional<ProjectTask> task = m_projectTasks->task(site, kind)) {
        m_projectTasks->stop(*task);
    }
    co_await SiteManager::waitForProcessCleanup();
    co_return response(request,
                       QStringLiteral("Stopped %1 for %2.").arg(ProjectTaskKinds::title(kind), site.name));
}

QCoro::Task<front::ControlResponse> ControlRouter::startTask(front::ControlRequest request, Site site,
                                                             ProjectTaskKind kind, CancellationToken cancel)
{
    const QString title = ProjectTaskKinds::title(kind);
    if (m_pendingTaskStarts.contains(ProjectTask::identifier(site.id, kind))) {
        throw KIVError(QStringLiteral("This project task is already starting."));
    }
    // Checked here too, for the reply's own sentence.
    if (const std::optional<ProjectTask> task = m_projectTasks->task(site, kind); task && task->isRunning) {
        co_return response(request, QStringLiteral("%1 is already running for %2.").arg(title, site.name),
                           taskRecord(*task));
    }
    const int port = taskPort(request, kind);
    const ProjectTask started = co_await startTask(site, kind, port, std::move(cancel));
    co_return response(request,
                       QStringLiteral("Started %1 for %2. Use kiv tasks or task logs to check completion.")
                           .arg(title, site.name),
                       taskRecord(started));
}

QCoro::Task<ProjectTask> ControlRouter::startTask(Site site, ProjectTaskKind kind, int port,
                                                  CancellationToken cancel)
{
    const QString key = ProjectTask::identifier(site.id, kind);
    if (m_pendingTaskStarts.contains(key)) {
        throw KIVError(QStringLiteral("This project task is already starting."));
    }
    if (const std::optional<ProjectTask> task = m_projectTasks->task(site, kind); task && task->isRunning) {
        co_return *task;
    }
    const QUuid token = QUuid::createUuid();
    m_pendingTaskStarts[key] = token;
    // Whatever way the start ends, it gives up its own entry, never a newer attempt's.
    QPointer<ControlRouter> self(this);
    const auto release = qScopeGuard([self, key, token] {
        if (self) {
            const auto entry = self->m_pendingTaskStarts.find(key);
            if (entry != self->m_pendingTaskStarts.end() && entry->second == token) {
                self->m_pendingTaskStarts.erase(entry);
            }
        }
    });

    if (m_runtimes->installations().empty()) {
        co_await m_runtimes->refresh(cancel);
    }
    if (!self || cancel.isCancelled()) {
        throw CancellationError();
    }
    std::optional<RuntimeInstallation> php;
    std::optional<RuntimeInstallation> node;
    if (ProjectTaskKinds::needsNode(kind)) {
        node = m_runtimes->resolve(RuntimeFamily::node, site.nodeVersion, site.path);
    } else {
        php = m_runtimes->resolve(RuntimeFamily::php, site.phpVersion, site.path);
        if (php) {
            co_await m_runtimes->preparePHPProfile(php->executablePath, cancel);
        }
    }
    if (!self || cancel.isCancelled()) {
        throw CancellationError();
    }
    const auto pending = m_pendingTaskStarts.find(key);
    const std::vector<Site> &sites = m_sites->sites();
    const bool siteUnchanged =
        std::any_of(sites.begin(), sites.end(), [&site](const Site &current) { return current == site; });
    if (pending == m_pendingTaskStarts.end() || pending->second != token || !siteUnchanged) {
        throw KIVError(QStringLiteral("The site or task changed while preparing to start. Review its current "
                                      "settings and try again."));
    }
    // Said here, since the task manager's own refusal of a taken port also names a missing script.
    if (ProjectTaskKinds::takesPort(kind) && !SitePort::isAvailable(port)) {
        throw KIVError(QStringLiteral("Port %1 is in use by another program.").arg(port));
    }
    const std::optional<QString> composer = m_runtimes->composerPath();
    m_projectTasks->start(site, kind, php ? std::optional(php->executablePath) : std::nullopt,
                          node ? std::optional(node->executablePath) : std::nullopt, composer, port);
    const std::optional<ProjectTask> started = m_projectTasks->task(site, kind);
    if (!started) {
        throw KIVError(QStringLiteral("The project task did not start."));
    }
    co_return *started;
}

} // namespace kiv
