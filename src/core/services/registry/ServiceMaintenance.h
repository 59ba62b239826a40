#pragma once

#include <exception>
#include <functional>
#include <optional>

#include <QPointer>
#include <QString>

#include <qcoro/qcorotask.h>

#include "core/foundation/CancellationToken.h"
#include "core/services/instances/ServiceInstance.h"

namespace kiv {

class ServiceManager;

/// The registry's maintenance of stopped instances: clones, the snapshots a version migration
/// works on, and moves to another port. Each holds the instances it works on in the registry's
/// reserved set and releases them on every way out; each checks after every wait that the
/// registry still exists.
class ServiceMaintenance final
{
public:
    ServiceMaintenance() = delete;

    /// See `ServiceManager::clone`.
    static QCoro::Task<ServiceInstance> clone(QPointer<ServiceManager> self, ServiceInstance source,
                                              std::optional<QString> name,
                                              std::function<void(const ServiceInstance &)> registered);
    /// See `ServiceManager::migrationSnapshot`.
    static QCoro::Task<ServiceInstance> migrationSnapshot(QPointer<ServiceManager> self,
                                                          ServiceInstance source,
                                                          std::function<void(const ServiceInstance &)> made);
    /// See `ServiceManager::moveToPort`.
    static QCoro::Task<ServiceInstance> moveToPort(QPointer<ServiceManager> self, ServiceInstance instance,
                                                   int port, CancellationToken cancel);

private:
    /// The engine records, private account and carried-over settings a clone takes from its source.
    static void copyCloneFiles(const ServiceManager &registry, const ServiceInstance &source,
                               const ServiceInstance &clone);
    static bool portTaken(const ServiceManager &registry, const ServiceInstance &instance, int port);
    /// Stops a running instance, saves the new port and starts it again there.
    static QCoro::Task<ServiceInstance> switchPort(QPointer<ServiceManager> self, ServiceInstance instance,
                                                   int port, bool wasRunning, CancellationToken cancel);
    /// Puts the previous port back after `failure`, then throws what the user is told of both.
    static QCoro::Task<> restoreAfterFailedSwitch(QPointer<ServiceManager> self, ServiceInstance instance,
                                                  bool wasRunning, std::exception_ptr failure);
    /// Saves `previous` again after a failed port switch and restarts it when it was running.
    static QCoro::Task<> restorePort(QPointer<ServiceManager> self, ServiceInstance previous,
                                     bool wasRunning);
};

} // namespace kiv
