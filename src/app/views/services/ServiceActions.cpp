#include "app/views/services/ServiceActions.h"

#include <QDesktopServices>
#include <QFileInfo>
#include <QUrl>

#include "app/model/BannerResolution.h"
#include "app/model/OperationRunner.h"
#include "app/views/services/ServicePresentation.h"
#include "core/foundation/CancellationError.h"
#include "core/foundation/KIVError.h"
#include "core/services/registry/ServiceManager.h"

namespace kiv {

namespace {

// Coroutines with their inputs as parameters: the operations below hand the runner plain lambdas
// that only call these, so no closure has to outlive its call.

void throwLastError(const ServiceManager &services)
{
    if (const std::optional<QString> &error = services.lastError()) {
        throw KIVError(*error);
    }
}

QCoro::Task<> stopInstance(ServiceManager *services, ServiceInstance instance, CancellationToken cancel)
{
    co_await services->stop(instance);
    cancel.throwIfCancelled();
    throwLastError(*services);
}

/// A start's failure, from the instance's own status: the manager's last error is shared by every
/// operation, and another one may have cleared or replaced it meanwhile.
void throwStartFailure(const ServiceManager &services, const ServiceInstance &instance)
{
    const ServiceStatus status = services.status(instance.id);
    if (status.phase == ServiceStatus::Phase::failed) {
        throw KIVError(status.message);
    }
}

QCoro::Task<> startInstance(ServiceManager *services, ServiceInstance instance, CancellationToken cancel)
{
    co_await services->startProcess(instance, false);
    cancel.throwIfCancelled();
    throwStartFailure(*services, instance);
    // A start that gave up without a message (stopped meanwhile) is not worth a line.
    if (!services->status(instance.id).isRunning()) {
        throw CancellationError();
    }
}

QCoro::Task<> restartInstance(ServiceManager *services, ServiceInstance instance, CancellationToken cancel)
{
    co_await services->stop(instance);
    co_await services->startProcess(instance, false);
    cancel.throwIfCancelled();
    throwStartFailure(*services, instance);
}

QCoro::Task<> cloneInstance(ServiceManager *services, ServiceInstance instance)
{
    co_await services->clone(instance);
}

QCoro::Task<> removeInstance(ServiceManager *services, ServiceInstance instance)
{
    co_await services->remove(instance, false);
}

QCoro::Task<> exportAndShow(OperationRunner *runner, ServiceManager *services)
{
    const QString file = services->exportDiagnostics();
    ServiceActions::openWithDesktop(runner, QUrl::fromLocalFile(QFileInfo(file).absolutePath()));
    co_return;
}

} // namespace

void ServiceActions::toggle(OperationRunner *runner, ServiceManager *services,
                            const ServiceInstance &instance)
{
    if (ServicePresentation::runStops(*services, instance)) {
        runner->launch(runner, runner->perform(QStringLiteral("Stopped ") + instance.name,
                                               [services, instance](CancellationToken cancel) {
                                                   return stopInstance(services, instance, cancel);
                                               }));
    } else {
        runner->launch(runner, runner->perform(
                                   QStringLiteral("Started ") + instance.name,
                                   [services, instance](CancellationToken cancel) {
                                       return startInstance(services, instance, cancel);
                                   },
                                   BannerResolution::serviceRuns(*services, instance.id)));
    }
}

void ServiceActions::restart(OperationRunner *runner, ServiceManager *services,
                             const ServiceInstance &instance)
{
    runner->launch(runner, runner->perform(
                               QStringLiteral("Restarted ") + instance.name,
                               [services, instance](CancellationToken cancel) {
                                   return restartInstance(services, instance, cancel);
                               },
                               BannerResolution::serviceRuns(*services, instance.id)));
}

void ServiceActions::clone(OperationRunner *runner, ServiceManager *services, const ServiceInstance &instance)
{
    runner->launch(runner, runner->perform(QStringLiteral("Cloned ") + instance.name,
                                           [services, instance](CancellationToken) {
                                               return cloneInstance(services, instance);
                                           }));
}

void ServiceActions::remove(OperationRunner *runner, ServiceManager *services,
                            const ServiceInstance &instance)
{
    runner->launch(runner, runner->perform(QStringLiteral("Removed ") + instance.name,
                                           [services, instance](CancellationToken) {
                                               return removeInstance(services, instance);
                                           }));
}

void ServiceActions::exportDiagnostics(OperationRunner *runner, ServiceManager *services)
{
    runner->launch(runner, runner->perform(QStringLiteral("Exported service diagnostics"),
                                           [runner, services](CancellationToken) {
                                               return exportAndShow(runner, services);
                                           }));
}

void ServiceActions::openWithDesktop(OperationRunner *runner, const QUrl &location)
{
    if (!QDesktopServices::openUrl(location)) {
        const QString shown = location.isLocalFile() ? location.toLocalFile() : location.toString();
        runner->setError(
            QStringLiteral("No application opened %1. Check the desktop's default applications.").arg(shown));
    }
}

} // namespace kiv
