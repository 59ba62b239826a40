#include "app/views/services/ServicePresentation.h"

#include "core/services/registry/ServiceManager.h"

namespace kiv::ServicePresentation {

QString runLabel(const ServiceManager &services, const ServiceInstance &instance)
{
    if (services.isStopping(instance)) {
        return QStringLiteral("Stopping…");
    }
    switch (services.status(instance.id).phase) {
    case ServiceStatus::Phase::starting:
        return QStringLiteral("Cancel");
    case ServiceStatus::Phase::running:
        return QStringLiteral("Stop");
    default:
        return QStringLiteral("Start");
    }
}

bool canRun(const ServiceManager &services, const ServiceInstance &instance)
{
    return !services.isStopping(instance) && !services.isMaintaining(instance);
}

bool runStops(const ServiceManager &services, const ServiceInstance &instance)
{
    const ServiceStatus::Phase phase = services.status(instance.id).phase;
    return phase == ServiceStatus::Phase::starting || phase == ServiceStatus::Phase::running;
}

QString badgeLabel(const ServiceManager &services, const ServiceInstance &instance)
{
    return services.isStopping(instance) ? QStringLiteral("Stopping…") : services.status(instance.id).title();
}

QString updateHelp(const ServiceRuntimeUpdate &update)
{
    return update.isBuildUpdate() ? QStringLiteral("A runtime build update is available")
                                  : update.availableVersion + QStringLiteral(" is available");
}

QString updateCheckFailure(const QString &error)
{
    return QStringLiteral("Couldn’t check for service updates. ") + error;
}

} // namespace kiv::ServicePresentation
