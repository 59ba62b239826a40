#pragma once

class QString;
class QUrl;

namespace kiv {

class OperationRunner;
class ServiceManager;
struct ServiceInstance;

/// What the services page and the detail pane do to one instance of `services` through the
/// reporting `runner`: each records its title in the activity log, or the failure as a failed line
/// and the app's error text. None waits for the work.
namespace ServiceActions {

/// Stops a starting or running instance ("Stopped NAME"), else starts it ("Started NAME"); a start
/// that ends neither running nor with a message records nothing.
void toggle(OperationRunner *runner, ServiceManager *services, const ServiceInstance &instance);
/// "Restarted NAME".
void restart(OperationRunner *runner, ServiceManager *services, const ServiceInstance &instance);
/// "Cloned NAME": a stopped instance's copy under a name of the registry's choosing.
void clone(OperationRunner *runner, ServiceManager *services, const ServiceInstance &instance);
/// "Removed NAME": stops the instance and forgets it; its folder stays on disk.
void remove(OperationRunner *runner, ServiceManager *services, const ServiceInstance &instance);
/// "Exported service diagnostics": writes a new diagnostics file and shows its folder.
void exportDiagnostics(OperationRunner *runner, ServiceManager *services);
/// Hands a file, folder or address to the desktop's default application; when none takes it,
/// the app's error text says so.
void openWithDesktop(OperationRunner *runner, const QUrl &location);

} // namespace ServiceActions

} // namespace kiv
