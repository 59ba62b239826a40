#include "core/projects/ProjectTaskManager.h"

#include <algorithm>

#include <QFileInfo>
#include <QPointer>

#include "core/foundation/CanonicalPath.h"
#include "core/foundation/KIVError.h"
#include "core/foundation/KIVPaths.h"
#include "core/php/PHPConfiguration.h"
#include "core/serving/SiteOwnedProcess.h"
#include "core/serving/SitePort.h"
#include "core/sites/Site.h"
#include "core/sites/SiteDiscovery.h"

namespace kiv {

namespace {

/// Where suggested task ports begin, the port the command line uses when none is asked for.
constexpr int firstSuggestedPort = 18080;
constexpr int lastSuggestedPort = 18179;

bool isUserPort(int port)
{
    return port >= 1024 && port <= 65535;
}

bool isFreeUserPort(int port)
{
    return isUserPort(port) && SitePort::isAvailable(port);
}

QString inheritedPath()
{
    const EnvironmentMap environment = KIVPaths::processEnvironment();
    const auto found = environment.find(QStringLiteral("PATH"));
    return found == environment.end() ? QString() : found->second;
}

} // namespace

QString ProjectTask::identifier(const QUuid &siteID, ProjectTaskKind kind)
{
    return siteID.toString(QUuid::WithoutBraces).toUpper() + QLatin1Char('-') +
           ProjectTaskKinds::rawValue(kind);
}

struct ProjectTaskManager::Command
{
    QString executable;
    QStringList arguments;
    EnvironmentMap environment;
};

ProjectTaskManager::ProjectTaskManager(DataRoot root, QObject *parent)
    : QObject(parent)
    , m_root(std::move(root))
{}

ProjectTaskManager::~ProjectTaskManager() = default;

std::optional<ProjectTask> ProjectTaskManager::task(const Site &site, ProjectTaskKind kind) const
{
    for (const ProjectTask &task : m_tasks) {
        if (task.siteID == site.id && task.kind == kind) {
            return task;
        }
    }
    return std::nullopt;
}

int ProjectTaskManager::runningCount() const
{
    return static_cast<int>(std::count_if(m_tasks.begin(), m_tasks.end(),
                                          [](const ProjectTask &task) { return task.isRunning; }));
}

ProjectTaskManager::Command ProjectTaskManager::command(const Site &site, ProjectTaskKind kind,
                                                        const std::optional<QString> &php,
                                                        const std::optional<QString> &node,
                                                        const std::optional<QString> &composer,
                                                        int port) const
{
    Command command;
    if (php) {
        // The task sees the same private PHP configuration as the site's own PHP.
        command.environment = PHPConfiguration::environment(*php, m_root);
        command.environment[QStringLiteral("PATH")] =
            QFileInfo(*php).absolutePath() + QLatin1Char(':') + inheritedPath();
    }
    switch (kind) {
    case ProjectTaskKind::queue:
    case ProjectTaskKind::scheduler:
    case ProjectTaskKind::reverb:
        if (site.kind != SiteKind::laravel || !php) {
            throw KIVError(QStringLiteral("This task needs a Laravel project and PHP runtime."));
        }
        if (kind == ProjectTaskKind::reverb && !isFreeUserPort(port)) {
            throw KIVError(QStringLiteral("Choose an available Reverb port between 1024 and 65535."));
        }
        command.executable = *php;
        if (kind == ProjectTaskKind::queue) {
            command.arguments = {QStringLiteral("artisan"), QStringLiteral("queue:work"),
                                 QStringLiteral("--tries=3"), QStringLiteral("--timeout=90")};
        } else if (kind == ProjectTaskKind::scheduler) {
            command.arguments = {QStringLiteral("artisan"), QStringLiteral("schedule:work")};
        } else {
            command.arguments = {QStringLiteral("artisan"), QStringLiteral("reverb:start"),
                                 QStringLiteral("--host=127.0.0.1"), QStringLiteral("--port=%1").arg(port)};
        }
        return command;
    case ProjectTaskKind::composerInstall:
        if (!php || !composer) {
            throw KIVError(QStringLiteral("Install PHP and Composer first."));
        }
        command.executable = *php;
        command.arguments = {*composer, QStringLiteral("install"), QStringLiteral("--no-interaction"),
                             QStringLiteral("--prefer-dist")};
        return command;
    case ProjectTaskKind::frontend:
    case ProjectTaskKind::npmInstall:
        break;
    }
    if (!node) {
        throw KIVError(QStringLiteral("Install Node.js first."));
    }
    // npm is taken from beside the chosen Node.js, so it always runs under that Node.js.
    const QString nodeFolder = QFileInfo(*node).absolutePath();
    const QString npm = canonicalPath(nodeFolder + QStringLiteral("/npm"));
    if (!QFileInfo::exists(npm)) {
        throw KIVError(QStringLiteral("npm could not be found beside the selected Node.js runtime."));
    }
    const auto inherited = command.environment.find(QStringLiteral("PATH"));
    command.environment[QStringLiteral("PATH")] =
        nodeFolder + QLatin1Char(':') +
        (inherited != command.environment.end() ? inherited->second : inheritedPath());
    command.executable = *node;
    if (kind == ProjectTaskKind::npmInstall) {
        command.arguments = {npm, QStringLiteral("install"), QStringLiteral("--no-audit"),
                             QStringLiteral("--no-fund")};
        return command;
    }
    const std::map<QString, QString> scripts = SiteDiscovery::nodeScripts(site.path);
    const auto dev = scripts.find(QStringLiteral("dev"));
    if (dev == scripts.end() || !dev->second.contains(QStringLiteral("vite")) || !isFreeUserPort(port)) {
        throw KIVError(QStringLiteral("The frontend task needs a Vite dev script and an available port."));
    }
    command.arguments = {npm,
                         QStringLiteral("run"),
                         QStringLiteral("dev"),
                         QStringLiteral("--"),
                         QStringLiteral("--host"),
                         QStringLiteral("127.0.0.1"),
                         QStringLiteral("--port"),
                         QString::number(port),
                         QStringLiteral("--strictPort")};
    return command;
}

int ProjectTaskManager::suggestedPort() const
{
    for (int candidate = firstSuggestedPort; candidate <= lastSuggestedPort; ++candidate) {
        // A run that is still starting may not listen yet, so its port counts as taken.
        const bool held = std::any_of(m_tasks.begin(), m_tasks.end(), [candidate](const ProjectTask &task) {
            return task.isRunning && task.port == candidate;
        });
        if (!held && SitePort::isAvailable(candidate)) {
            return candidate;
        }
    }
    return firstSuggestedPort;
}

void ProjectTaskManager::start(const Site &site, ProjectTaskKind kind, const std::optional<QString> &php,
                               const std::optional<QString> &node, const std::optional<QString> &composer,
                               int port)
{
    const QString id = ProjectTask::identifier(site.id, kind);
    if (const auto running = m_processes.find(id);
        running != m_processes.end() && running->second->isRunning()) {
        return;
    }
    const Command chosen = command(site, kind, php, node, composer, port);
    const QString folder = KIVPaths::ensureDirectory(m_root.file(QStringLiteral("tasks")));
    const QString logPath = folder + QLatin1Char('/') + id + QStringLiteral(".log");

    auto process = std::make_unique<SiteOwnedProcess>();
    QPointer<ProjectTaskManager> manager(this);
    QPointer<SiteOwnedProcess> weakProcess(process.get());
    process->setOnExit([manager, weakProcess, id](std::int32_t status) {
        if (manager && weakProcess) {
            manager->processExited(id, weakProcess.data(), status);
        }
    });
    SiteOwnedProcess::Launch launch{.executable = chosen.executable,
                                    .arguments = chosen.arguments,
                                    .directory = site.path,
                                    .environment = chosen.environment,
                                    .removingEnvironment = {},
                                    .logPath = logPath};
    process->start(launch);

    dropProcess(id);
    m_processes[id] = std::move(process);
    std::erase_if(m_tasks, [&id](const ProjectTask &task) { return task.id == id; });
    m_tasks.push_back(
        ProjectTask{.id = id,
                    .siteID = site.id,
                    .kind = kind,
                    .isRunning = true,
                    .exitCode = std::nullopt,
                    .logPath = logPath,
                    .port = ProjectTaskKinds::takesPort(kind) ? std::optional(port) : std::nullopt});
    Q_EMIT changed();
}

void ProjectTaskManager::processExited(const QString &id, const SiteOwnedProcess *process,
                                       std::int32_t status)
{
    const auto current = m_processes.find(id);
    if (current == m_processes.end() || current->second.get() != process) {
        return; // the report of a run that was replaced
    }
    const auto record = std::find_if(m_tasks.begin(), m_tasks.end(),
                                     [&id](const ProjectTask &task) { return task.id == id; });
    if (record == m_tasks.end()) {
        return;
    }
    record->isRunning = false;
    record->exitCode = status;
    dropProcess(id);
    Q_EMIT changed();
}

void ProjectTaskManager::dropProcess(const QString &id)
{
    const auto found = m_processes.find(id);
    if (found == m_processes.end()) {
        return;
    }
    // The process may be the one whose exit report is running right now: let it return first.
    SiteOwnedProcess *process = found->second.release();
    m_processes.erase(found);
    process->stop();
    process->deleteLater();
}

void ProjectTaskManager::stop(const ProjectTask &task)
{
    dropProcess(task.id);
    const auto record = std::find_if(m_tasks.begin(), m_tasks.end(), [&task](const ProjectTask &candidate) {
        return candidate.id == task.id;
    });
    if (record != m_tasks.end() && record->isRunning) {
        record->isRunning = false;
        Q_EMIT changed();
    }
}

void ProjectTaskManager::stop(const QUuid &siteID)
{
    const std::vector<ProjectTask> snapshot = m_tasks;
    for (const ProjectTask &task : snapshot) {
        if (task.siteID == siteID) {
            stop(task);
        }
    }
}

void ProjectTaskManager::stopAll()
{
    const std::vector<ProjectTask> snapshot = m_tasks;
    for (const ProjectTask &task : snapshot) {
        stop(task);
    }
}

} // namespace kiv
