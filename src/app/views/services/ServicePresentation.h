#pragma once

#include <QString>

namespace kiv {

class ServiceManager;
struct ServiceInstance;
struct ServiceRuntimeUpdate;

/// The words the services pages show for an instance's state, shared by the list and the detail.
namespace ServicePresentation {

/// "Stopping…" while stopping, else by status: "Cancel" (starting), "Stop" (running), "Start".
QString runLabel(const ServiceManager &services, const ServiceInstance &instance);
/// Whether the run button works: not while the instance is stopping or reserved.
bool canRun(const ServiceManager &services, const ServiceInstance &instance);
/// Whether pressing the run button stops: the instance is starting or running.
bool runStops(const ServiceManager &services, const ServiceInstance &instance);
/// The status badge's label: "Stopping…" while stopping, else the status's title.
QString badgeLabel(const ServiceManager &services, const ServiceInstance &instance);
/// "A runtime build update is available" for another build, else "VERSION is available".
QString updateHelp(const ServiceRuntimeUpdate &update);
/// "Couldn’t check for service updates. " followed by the failed check's sentence.
QString updateCheckFailure(const QString &error);

} // namespace ServicePresentation

} // namespace kiv
