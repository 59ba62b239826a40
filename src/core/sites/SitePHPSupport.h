#pragma once

#include <functional>
#include <memory>
#include <optional>

#include <QByteArray>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QUuid>

#include <nlohmann/json_fwd.hpp>
#include <qcoro/qcorotask.h>

#include "core/foundation/EnvironmentMap.h"
#include "core/sites/Site.h"

namespace kiv {

/// How many saved IDE breakpoints are active for a site, and what watching them says.
struct SiteBreakpointSnapshot
{
    int count = 0;
    QString message;
    friend bool operator==(const SiteBreakpointSnapshot &, const SiteBreakpointSnapshot &) = default;
};

/// What starting a PHP site needs of the PHP configuration and profiler code. The PHP code builds
/// on the site record, so it is handed to the site manager by whoever creates it rather than
/// included here; the start never writes a pool, gateway document or router of its own. A
/// required member left empty makes the start of a PHP site fail with a clear sentence.
struct SitePHPSupport
{
    /// Prepares the configuration profile of the PHP program `php` under the data root `root` and
    /// returns the variables that make PHP read it (PHPRC, PHP_INI_SCAN_DIR). Throws KIVError.
    std::function<QCoro::Task<EnvironmentMap>(QString php, QString root)> prepareProfile;
    /// The PHP-FPM beside `php`; throws KIVError when the installation has none.
    std::function<QString(const QString &php)> fpmExecutable;
    /// Makes the short private folder of one start; throws when it is not private.
    std::function<QString(const Site &site, const QUuid &generation)> workspace;
    /// The text of one pool's configuration, whose workers get the variables of `environment`
    /// (what PHP-FPM is started with on top of KIV's own environment) and those of the few
    /// common ones that PHP-FPM has; the main pool (`onDemand` false) also bounds how long one request may
    /// run. Throws KIVError for bad workers or paths.
    std::function<QString(const QString &socket, const QString &pid, int workers, bool onDemand,
                          const EnvironmentMap &environment)>
        pool;
    /// The site's own gateway document (JSON) whose routes begin with `headerHandlers` (the site's
    /// response headers); `debugSocket` is given with automatic debugging.
    std::function<QByteArray(const Site &site, const QString &socket, const QString &router,
                             const std::optional<QString> &debugSocket, const std::optional<QString> &marker,
                             const nlohmann::json &headerHandlers)>
        gateway;
    /// The path the router answers with 204 once the site serves.
    std::function<QString(const Site &site)> healthPath;
    /// The router script PHP-FPM runs for every request of a site.
    std::function<QString()> router;
    /// The "-d" options (each after its own "-d") that load SPX for a site; throws KIVError when
    /// the extension or its assets are not where SPX is installed.
    std::function<QStringList(const QString &root, const QUuid &site, const QString &extension)> spxArguments;
    /// Starts watching a project's saved IDE breakpoints, keeping `marker` while some are active;
    /// destroying the returned object stops watching and removes the marker.
    std::function<std::unique_ptr<QObject>(const QString &project, const QString &marker,
                                           std::function<void(const SiteBreakpointSnapshot &)> onChange)>
        breakpointMonitor;
};

} // namespace kiv
