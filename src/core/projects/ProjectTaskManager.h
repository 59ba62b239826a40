#pragma once

#include <map>
#include <memory>
#include <optional>
#include <vector>

#include <QObject>
#include <QString>
#include <QUuid>

#include "core/foundation/DataRoot.h"
#include "core/projects/ProjectTask.h"

namespace kiv {

class SiteOwnedProcess;
struct Site;

/// Runs the developer commands of a site's project folder (Laravel workers, the Vite dev server,
/// the Composer and npm installs) as children of the app, each writing to its own log file under
/// `<data root>/tasks/`, and keeps one record per site and kind for the pages. Records live only
/// in memory: every app process begins with none. Main thread only.
class ProjectTaskManager final : public QObject
{
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(ProjectTaskManager)
public:
    explicit ProjectTaskManager(DataRoot root, QObject *parent = nullptr);
    ~ProjectTaskManager() override;

    /// One record per task, in the order of their latest successful starts.
    const std::vector<ProjectTask> &tasks() const { return m_tasks; }
    const DataRoot &root() const { return m_root; }
    /// The record of `site`'s task of `kind`, or nothing before its first start.
    std::optional<ProjectTask> task(const Site &site, ProjectTaskKind kind) const;
    /// The number of records that are running.
    int runningCount() const;
    /// A port for a new Reverb or front-end run: the first from 18080 on that no running task
    /// holds and nothing listens on, so the tasks of several sites can run side by side.
    int suggestedPort() const;

    /// Starts the task in the site's folder with the given runtimes (only `reverb` and `frontend`
    /// use `port`). A task whose run is still going is left alone, without error. Throws KIVError
    /// with one sentence when the project or the runtimes do not fit the kind, or the error of the
    /// PHP profile, the tasks folder, the log file or the launch; then nothing changed.
    void start(const Site &site, ProjectTaskKind kind, const std::optional<QString> &php,
               const std::optional<QString> &node, const std::optional<QString> &composer, int port);
    /// Ends the task's run, if any; the record stays, not running, with its exit status as it was.
    void stop(const ProjectTask &task);
    /// Stops every task of the site.
    void stop(const QUuid &siteID);
    /// Stops every task.
    void stopAll();

Q_SIGNALS:
    /// `tasks` changed.
    void changed();

private:
    struct Command;
    Command command(const Site &site, ProjectTaskKind kind, const std::optional<QString> &php,
                    const std::optional<QString> &node, const std::optional<QString> &composer,
                    int port) const;
    void processExited(const QString &id, const SiteOwnedProcess *process, std::int32_t status);
    void dropProcess(const QString &id);

    DataRoot m_root;
    std::vector<ProjectTask> m_tasks;
    std::map<QString, std::unique_ptr<SiteOwnedProcess>> m_processes;
};

} // namespace kiv
