#include "app/views/updates/UpdateRestarts.h"

#include <QFileInfo>

#include "core/control/ManagedUpdatePreferences.h"
#include "core/foundation/KIVError.h"
#include "core/foundation/StoredJson.h"
#include "core/runtimechanges/RuntimeSiteWorkflow.h"
#include "core/runtimes/RuntimeManager.h"
#include "core/services/registry/ServiceManager.h"

namespace kiv::UpdateRestarts {

namespace {

QString canonical(const QString &path)
{
    const QString resolved = QFileInfo(path).canonicalFilePath();
    return resolved.isEmpty() ? path : resolved;
}

QStringList runningSites(const RuntimeManager &runtimes, RuntimeSiteWorkflow &runtimeWorkflow,
                         const QString &id)
{
    QStringList names;
    for (const RuntimeFamily family : allRuntimeFamilies) {
        QStringList programs;
        for (const RuntimeInstallation &installation : runtimes.installations()) {
            if (installation.family == family && installation.isManaged() &&
                ManagedUpdatePreferences::runtimeID(family, installation.version) == id) {
                programs << canonical(installation.executablePath);
            }
        }
        if (programs.isEmpty()) {
            continue;
        }
        std::vector<RuntimeSiteWorkflow::RunningSnapshot> running;
        try {
            running = runtimeWorkflow.runningSnapshot(family);
        } catch (const KIVError &) {
            // A running site that resolves to nothing is shown on its own row; the review only
            // names what it knows restarts.
            continue;
        }
        for (const RuntimeSiteWorkflow::RunningSnapshot &snapshot : running) {
            if (programs.contains(canonical(snapshot.executablePath))) {
                names << snapshot.site.name;
            }
        }
    }
    return names;
}

} // namespace

QStringList of(const RuntimeManager &runtimes, RuntimeSiteWorkflow &runtimeWorkflow,
               const ServiceManager &services, const UpdateCoordinator::Item &item)
{
    if (item.isService) {
        for (const ServiceInstance &instance : services.instances()) {
            if (QStringLiteral("service:") + StoredJson::uuid(instance.id) == item.id) {
                return services.status(instance.id).isRunning() ? QStringList{instance.name} : QStringList{};
            }
        }
        return {};
    }
    return runningSites(runtimes, runtimeWorkflow, item.id);
}

} // namespace kiv::UpdateRestarts
