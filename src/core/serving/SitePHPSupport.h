#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include <QByteArray>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QUuid>

#include <qcoro/qcorotask.h>

#include "core/foundation/EnvironmentMap.h"
#include "core/serving/SiteResponsePolicy.h"

namespace kiv {

/// What a PHP site's own gateway is configured from.
struct SitePHPGatewaySite
{
    QUuid id;
    std::int64_t port = 0;
    QString documentRoot;
    /// A Laravel site's public storage folder (links resolved) when it lies inside the project.
    std::optional<QString> storageRoot;
    bool directoryListing = false;
    QString frontController;
    ResponseHeaders responseHeaders;
    bool automaticDebugging = false;
    bool detectBreakpoints = false;
};

/// How many saved IDE breakpoints are active for a site, and what watching them says.
struct SiteBreakpointSnapshot
{
    int count = 0;
    QString message;
    friend bool operator==(const SiteBreakpointSnapshot &, const SiteBreakpointSnapshot &) = default;
};

/// What starting a PHP site needs of the PHP configuration and profiler code, handed to the site
/// manager by whoever builds it, so that serving never writes a pool or gateway document itself.
/// A member left empty makes the start of a PHP site fail with a clear sentence.
struct SitePHPSupport
{
    /// Prepares the configuration profile of the PHP program `php` under the data root `root` and
    /// returns the variables that make PHP read it (PHPRC, PHP_INI_SCAN_DIR). Throws KIVError.
    std::function<QCoro::Task<EnvironmentMap>(QString php, QString root)> prepareProfile;
    /// The PHP-FPM beside `php`; throws KIVError when the installation has none.
    std::function<QString(const QString &php)> fpmExecutable;
    /// Makes the short private folder of one start; throws when it is not private.
    std::function<QString(const QUuid &site, const QUuid &generation)> workspace;
    /// The text of one pool's configuration; throws KIVError for bad workers or paths.
    std::function<QString(const QString &socket, const QString &pid, int workers, bool onDemand)> pool;
    /// The site's own gateway document (JSON); `debugSocket` is given with automatic debugging.
    std::function<QByteArray(const SitePHPGatewaySite &site, const QString &socket, const QString &router,
                             const std::optional<QString> &debugSocket, const std::optional<QString> &marker)>
        gateway;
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

/// The path a PHP site's router answers with 204 once it serves: "/__kiv_health_<uuid>".
QString sitePHPHealthPath(const QUuid &site);

} // namespace kiv
