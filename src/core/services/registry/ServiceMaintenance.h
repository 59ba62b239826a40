#pragma once

#include <exception>
#include <functional>
#include <optional>

#include <QString>

#include <qcoro/qcorotask.h>

#include "core/foundation/CancellationToken.h"
#include "core/services/instances/ServiceInstance.h"

namespace kiv {

class ServiceManager;
class ServiceRegistryAccess;

/// The registry's maintenance of stopped instances: clones, the snapshots a version migration
/// works on, and moves to another port. Each holds the instances it works on in the registry's
/// reserved set and releases them on every way out; each checks after every wait that the
/// registry still exists. Owned by the registry.
class ServiceMaintenance final
{
public:
    ServiceMaintenance(ServiceManager &registry, ServiceRegistryAccess &access);
    ServiceMaintenance(const ServiceMaintenance &) = delete;
    ServiceMaintenance &operator=(const ServiceMaintenance &) = delete;

    /// See `ServiceManager::clone`.
    QCoro::Task<ServiceInstance> clone(ServiceInstance source, std::optional<QString> name,
                                       std::function<void(const ServiceInstance &)> registered);
    /// See `ServiceManager::migrationSnapshot`.
    QCoro::Task<ServiceInstance> migrationSnapshot(ServiceInstance source,
                                                   std::function<void(const ServiceInstance &)> made);
    /// See `ServiceManager::moveToPort`.
    QCoro::Task<ServiceInstance> moveToPort(ServiceInstance instance, int port, CancellationToken cancel);

private:
    /// The engine records, private account and carried-over settings a clone takes from its source.
    void copyCloneFiles(const ServiceInstance &source, const ServiceInstance &clone) const;
    bool portTaken(const ServiceInstance &instance, int port) const;
    /// Stops a running instance, saves the new port and starts it again there.
    QCoro::Task<ServiceInstance> switchPort(ServiceInstance instance, int port, bool wasRunning,
                                            CancellationToken cancel);
    /// Puts the previous port back after `failure`, then throws what the user is told of both.
    QCoro::Task<> restoreAfterFailedSwitch(ServiceInstance instance, bool wasRunning,
                                           std::exception_ptr failure);
    /// Saves `previous` again after a failed port switch and restarts it when it was running.
    QCoro::Task<> restorePort(ServiceInstance previous, bool wasRunning);

    ServiceManager &m_registry;
    ServiceRegistryAccess &m_access;
};

} // namespace kiv
