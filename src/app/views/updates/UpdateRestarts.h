#pragma once

#include <QStringList>

#include "core/upgrades/coordinator/UpdateCoordinator.h"

namespace kiv {

class RuntimeManager;
class RuntimeSiteWorkflow;
class ServiceManager;

namespace UpdateRestarts {

/// The names of the running sites (for a runtime line) or the running service (for a service)
/// that updating `item` restarts now, in registry order; empty when nothing runs on it.
QStringList of(const RuntimeManager &runtimes, RuntimeSiteWorkflow &runtimeWorkflow,
               const ServiceManager &services, const UpdateCoordinator::Item &item);

} // namespace UpdateRestarts
} // namespace kiv
