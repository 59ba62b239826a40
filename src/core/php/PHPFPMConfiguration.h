#pragma once

#include <optional>
#include <set>

#include <nlohmann/json_fwd.hpp>

#include <QByteArray>
#include <QString>
#include <QUuid>

#include "core/foundation/EnvironmentMap.h"
#include "core/packages/php/PHPFPMPool.h"

namespace kiv {

struct Site;

/// What a PHP site's own PHP-FPM and gateway are started with, as values the caller writes to
/// disk and starts programs with. No state; any thread.
///
/// A site start uses it in this order: `workspace` for the start's generation; `router()`
/// written as "router.php" there; `pool` with the workspace's "fpm.sock" and "fpm.pid", the
/// site's worker count, `workerVariables` of the environment PHP-FPM will run with (the profile's
/// environment merged over the caller's, with the debugging set-up's choices) and
/// `mainPoolRequestTimeoutSeconds`; `caddy` with the
/// same socket and router. PHP-FPM (`executable`) then runs with that environment, so the
/// variables the pool names have values in its master.
namespace PHPFPMConfiguration {

/// How long the main pool lets one request run before PHP-FPM ends the worker. A chunked request
/// body that the gateway never finishes would otherwise hold a worker for good; PHP's own
/// max_execution_time does not count time spent waiting for input.
inline constexpr int mainPoolRequestTimeoutSeconds = 300;

/// The folder the sites' workspaces are made in: "kiv-fpm" in the session's runtime folder
/// (`XDG_RUNTIME_DIR` of `environment`, when that is an absolute private runtime folder of this
/// user short enough for a socket path below it), else "kiv-fpm" in this process's private
/// temporary folder (KIVPaths::privateTemporary), which no other account can have made first.
QString socketBase(const EnvironmentMap &environment);

/// The short private folder of one start of one site, for its sockets, pid files, breakpoint
/// marker and router script: `<socketBase>/<site UUID>-<first 8 characters of the
/// generation>`, created 0700 (with its base folder) when missing and taken over unchanged when it
/// exists. Throws std::system_error (EACCES) when a folder cannot be created, and KIVError "KIV's
/// short PHP-FPM socket directory must be a private folder owned by your account: <base>" or "The
/// site's PHP-FPM socket folder is not private." for a link, a file, another owner or a mode open
/// to others; nothing is loosened, changed or removed.
QString workspace(const Site &site, const QUuid &generation);

/// The PHP-FPM program of the PHP executable `php` (links resolved): `<prefix>/sbin/php-fpm`,
/// else `php-fpm` beside it; a versioned executable ("php8.2", Debian's layout) looks for the
/// same suffix ("php-fpm8.2"). The path is returned as formed, links not resolved. Throws KIVError
/// "The selected PHP installation does not include PHP-FPM. ..." when none is an executable file
/// outside the foreign PHP tool's folders.
QString executable(const QString &php);

/// The names of the variables a pool passes on to its workers, whose environment PHP-FPM
/// otherwise clears: everything of `sitePHPEnvironment` (the profile's PHPRC and
/// PHP_INI_SCAN_DIR, the caller's additions, debugger switches), all of which the master gets,
/// and those of the few that programs expect (PATH, HOME, USER, LANG, LC_ALL, TMPDIR, TZ) that
/// `inherited`, the environment the master starts from (KIVPaths::processEnvironment()), has:
/// a name the master lacks would reach the workers as an empty value. The values come from the
/// PHP-FPM master's own environment when it starts, so secrets of KIV's own environment never
/// reach a site's PHP.
std::set<QString> workerVariables(const EnvironmentMap &sitePHPEnvironment, const EnvironmentMap &inherited);

/// "/__kiv_health_<site id, lower case>": the path the start probes until the site answers (204).
QString healthPath(const Site &site);

/// The complete JSON configuration of the site's own gateway (caddy): it listens on
/// 127.0.0.1:<site port>, refuses hidden paths and existing secret files and folders (vendor/,
/// Composer's files, dumps, logs, keys) with 403, and hands every other request
/// over FastCGI to `socket` with the router script `router` as the script. With automatic
/// debugging, a health route to the main socket comes first and requests carrying an Xdebug
/// trigger (or any request while `breakpointMarker` exists, when the site detects IDE
/// breakpoints) go to `debugSocket`. `headerHandlers` are the handlers that set the site's custom
/// response headers (SiteResponsePolicy::caddyHandlers of the site's headers, which the caller
/// validates); they come first in every route. Returns the pretty-printed JSON bytes. Reads the
/// disk only to resolve links and the document root; writes nothing. Throws KIVError "Automatic
/// debugging needs a separate PHP-FPM debug socket."
QByteArray caddy(const Site &site, const QString &socket, const QString &router,
                 const std::optional<QString> &debugSocket, const std::optional<QString> &breakpointMarker,
                 const nlohmann::json &headerHandlers);

/// The router script every request of a PHP site runs first (write it as "router.php" into the
/// workspace): health answers, 403 for hidden paths, existing secret files and folders and outside
/// paths, static files with
/// validators and ranges, listings, path suffixes, directory indexes and the front controller.
const QString &router();

} // namespace PHPFPMConfiguration
} // namespace kiv
