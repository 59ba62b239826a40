#pragma once

#include <functional>
#include <memory>
#include <optional>

#include <qcoro/qcorotask.h>

#include "core/packages/transfer/NetworkSessionConfiguration.h"

namespace kiv {

class AppRuntimeChanges;
class OperationRunner;
class RuntimeInstallQueue;
class RuntimeManager;
class ServiceManager;
class UpdateCoordinator;
class UserDefaults;

/// The update coordinator and the app's own updater, wired into the app: runtime installs go
/// through the model's install queue, results into the activity log, and a relaunch into a new
/// version waits for the model's orderly shut-down and for every program the app started to end.
/// Owned by the app's model, which outlives it.
class AppUpdates final
{
public:
    /// The model's orderly shut-down, which a relaunch into a new version awaits.
    using ShutDown = std::function<QCoro::Task<>()>;

    /// `runtimeChanges` installs the runtime updates, which `runtimes` and `runtimeDownloads`
    /// offer and queue. `debianPackage`: the Debian package that installed the app, which apt then
    /// updates.
    AppUpdates(OperationRunner &runner, ShutDown shutDown, RuntimeManager &runtimes,
               RuntimeInstallQueue &runtimeDownloads, AppRuntimeChanges &runtimeChanges,
               ServiceManager &services, UserDefaults &defaults,
               std::optional<NetworkSessionConfiguration> downloadSession,
               std::optional<QString> debianPackage);
    AppUpdates(const AppUpdates &) = delete;
    AppUpdates &operator=(const AppUpdates &) = delete;
    ~AppUpdates();

    UpdateCoordinator &coordinator() { return *m_coordinator; }
    /// The file the app's updater keeps its settings in.
    QString settingsFile() const;

private:
    /// Where the app's updater keeps what it found, beside the app's own defaults.
    std::unique_ptr<UserDefaults> m_updaterDefaults;
    std::unique_ptr<UpdateCoordinator> m_coordinator;
};

} // namespace kiv
