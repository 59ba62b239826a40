#pragma once

#include <chrono>
#include <memory>

#include <QObject>
#include <QString>

#include "app/support/Ref.h"
#include "core/foundation/WorkspaceCoexistence.h"

class QTimer;

namespace kiv {

class OperationRunner;
class ProjectTaskManager;
class ReverbManager;
class ServiceManager;
class SiteManager;

/// The counts the window's summary shows (running sites, services and project tasks), and whether
/// the sibling product holds the shared data folder, watched while the data root is that folder.
/// Owned by the app's model; the managers in its context outlive it. Main thread only.
class AppSelection final : public QObject
{
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(AppSelection)
public:
    struct Context
    {
        Ref<OperationRunner> runner;
        Ref<SiteManager> sites;
        Ref<ServiceManager> services;
        Ref<ReverbManager> reverb;
        Ref<ProjectTaskManager> projectTasks;
        /// The data root's folder, which the sibling product may share.
        QString root;
        /// How soon the sibling product starting or quitting is noticed.
        std::chrono::milliseconds watchPeriod;
    };

    explicit AppSelection(Context context);
    ~AppSelection() override;

    int runningSiteCount() const;
    int runningServiceCount() const;
    int runningTaskCount() const;

    /// Whether the sibling product holds the shared data folder; while it must be relaunched, no
    /// operation runs.
    const WorkspaceCoexistence::Status &workspaceConflict() const { return m_workspaceConflict; }
    /// Looks again whether the sibling product runs; the first time a relaunch is required, the
    /// guidance becomes the error text and a failed activity line.
    void recheckWorkspaceConflict();
    /// Whether the sibling product holds the shared data folder, re-checked now: the stored
    /// status may be up to one watch period old.
    bool workspaceRequiresRelaunch();
    /// Starts polling for the sibling product while the data root is the shared folder.
    void watchWorkspace();
    /// Shut-down has begun: the status stays as it is.
    void stopWatching();

Q_SIGNALS:
    /// The workspace conflict changed.
    void changed();

private:
    Context m_context;
    WorkspaceCoexistence::Status m_workspaceConflict;
    std::unique_ptr<QTimer> m_workspaceWatch;
    bool m_didReportWorkspaceConflict = false;
};

} // namespace kiv
