#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <set>

#include <QPointer>
#include <QString>
#include <QUrl>

#include <qcoro/qcorotask.h>

#include "core/foundation/CancellationToken.h"
#include "core/foundation/EnvironmentMap.h"
#include "core/serving/ProgramCheckMemory.h"

namespace kiv {

class PendingCleanups;
class SiteOwnedProcess;

/// The small pieces the site manager leans on when it brings sites up and takes them down: the
/// exit reports of a site's processes, the runtime and folder checks before a start, the wait for
/// pending clean-ups and the form of stored folder paths.
namespace SiteLaunchSupport {

/// Which of a site's processes an exit handler reports.
enum class SiteProcessRole
{
    server,         ///< the site's main server: PHP-FPM, a dev server, a proxy's gateway
    httpsProxy,     ///< the per-site HTTPS proxy
    phpWebServer,   ///< the own gateway in front of a PHP site's PHP-FPM
    phpDebugWorker, ///< the on-demand PHP-FPM pool that runs with Xdebug
};

/// "The site server exited (N)." and the last 1,800 characters of the output, trimmed, on a line
/// of their own; " See the site log." when there was no output.
QString serverExitMessage(std::int32_t status, const QString &output);

/// "HTTPS proxy exited (N). " and the last 1,200 characters of the output, untrimmed.
QString httpsProxyExitMessage(std::int32_t status, const QString &output);

/// "<what> exited (N). " and the last 1,200 characters of the output, untrimmed, for the PHP web
/// server and the PHP debug worker.
QString phpProcessExitMessage(SiteProcessRole role, std::int32_t status, const QString &output);

/// The exit handler of one process of one start attempt. It holds the manager and the process
/// weakly: it does nothing once the manager is gone, and quotes an empty output once the process
/// is. `failIfCurrent` is called with the message; it must check that the attempt is still the
/// site's current one, and fail the site only then.
std::function<void(std::int32_t status)>
exitHandler(SiteProcessRole role, QPointer<QObject> manager, QPointer<SiteOwnedProcess> process,
            std::function<void(const QString &message)> failIfCurrent);

/// Checks the runtime a PHP or Node.js site will start with: the program must still be an
/// executable file, and when the site pins a version, the program's "--version" output must show
/// it after "PHP " or at its start (after an optional "v"), followed by ".", a blank, "-" or the
/// end. `family` is "PHP" or "Node.js"; `environment` is added for the version run. Throws
/// KIVError, or the process runner's error when the version run fails. With `checks`, the
/// version run goes through that memory, and `input` names the files and folders it reads (its
/// request is made here).
QCoro::Task<> validateRuntime(QString executable, std::optional<QString> version, QString family,
                              EnvironmentMap environment, CancellationToken cancel,
                              ProgramCheckMemory *checks = nullptr, ProgramCheck input = {});

/// Throws KIVError unless `folder` is a file URL of an existing folder (a link to one counts)
/// that this user can read.
void validateDirectory(const QUrl &folder);

/// Returns once every pending stop of an owned process has finished (also those begun while
/// waiting), then once the clean-ups pending in `phpCleanups` at that moment have. Never throws.
/// `phpCleanups` must outlive the wait.
QCoro::Task<> waitForProcessCleanup(PendingCleanups *phpCleanups);

/// Stored folder paths in the form the manager compares: standardized, links resolved, without a
/// trailing "/"; paths that end up equal collapse into one.
std::set<QString> normalizedFolderPaths(const std::set<QString> &paths);

} // namespace SiteLaunchSupport
} // namespace kiv
