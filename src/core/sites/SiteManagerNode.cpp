// Node.js sites: one package.json script of the project, run through npm on the selected
// runtime, with the options that bind its development server to the site's port.
#include "core/sites/SiteManager.h"

#include <QFileInfo>

#include "core/foundation/KIVError.h"
#include "core/foundation/KIVPaths.h"
#include "core/serving/SiteDevServer.h"
#include "core/serving/SiteLaunchSupport.h"
#include "core/serving/SiteOwnedProcess.h"

namespace kiv {

QCoro::Task<> SiteManager::startNodeSite(Site site, QString node, EnvironmentMap environment,
                                         QUuid generation, CancellationToken cancel)
{
    co_await SiteLaunchSupport::validateRuntime(node, site.nodeVersion, QStringLiteral("Node.js"), {},
                                                cancel);
    checkGeneration(site.id, generation, cancel);

    const std::map<QString, QString> scripts = SiteDiscovery::nodeScripts(site.path);
    const auto script = scripts.find(site.nodeScript);
    if (script == scripts.end()) {
        throw KIVError(
            QStringLiteral("package.json does not contain a \u2018%1\u2019 script.").arg(site.nodeScript));
    }
    const QString runtimeFolder = QFileInfo(node).absolutePath();
    const QString npm = QFileInfo(runtimeFolder + QStringLiteral("/npm")).canonicalFilePath();
    if (npm.isEmpty()) {
        throw KIVError(QStringLiteral("npm was not found beside the selected Node.js runtime."));
    }
    const std::optional<QStringList> serverOptions = SiteDevServer::arguments(script->second, site.port);
    if (!serverOptions) {
        throw KIVError(
            QStringLiteral("KIV can start Vite, Next.js, Astro, and Nuxt scripts on isolated ports. "
                           "This script needs a supported dev server in package.json."));
    }

    SiteOwnedProcess *server = makeProcess(site, generation);
    QStringList arguments{npm, QStringLiteral("run"), site.nodeScript, QStringLiteral("--")};
    arguments.append(*serverOptions);
    environment[QStringLiteral("HOST")] = QStringLiteral("127.0.0.1");
    environment[QStringLiteral("PORT")] = QString::number(site.port);
    // The runtime's own folder first, so what the script runs by name comes from that runtime.
    const EnvironmentMap inherited = KIVPaths::processEnvironment();
    const auto path = inherited.find(QStringLiteral("PATH"));
    environment[QStringLiteral("PATH")] =
        runtimeFolder + QLatin1Char(':') + (path == inherited.end() ? QString() : path->second);
    server->start({node, arguments, site.path, environment, {}, logPath(site)});
}

} // namespace kiv
