#pragma once

class QString;
class QUrl;

namespace kiv {

class AppModel;
struct ServiceInstance;

/// What the services page and the detail pane do to one instance through the model's reporting
/// operation runner: each records its title in the activity log, or the failure as a failed line
/// and the app's error text. None waits for the work.
namespace ServiceActions {

/// Stops a starting or running instance ("Stopped NAME"), else starts it ("Started NAME"); a start
/// that ends neither running nor with a message records nothing.
void toggle(AppModel *model, const ServiceInstance &instance);
/// "Restarted NAME".
void restart(AppModel *model, const ServiceInstance &instance);
/// "Cloned NAME": a stopped instance's copy under a name of the registry's choosing.
void clone(AppModel *model, const ServiceInstance &instance);
/// "Removed NAME": stops the instance and forgets it; its folder stays on disk.
void remove(AppModel *model, const ServiceInstance &instance);
/// "Exported service diagnostics": writes a new diagnostics file and shows its folder.
void exportDiagnostics(AppModel *model);
/// Hands a file, folder or address to the desktop's default application; when none takes it,
/// the app's error text says so.
void openWithDesktop(AppModel *model, const QUrl &location);

} // namespace ServiceActions

} // namespace kiv
