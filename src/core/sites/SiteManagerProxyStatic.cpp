// Proxy sites, run behind a gateway process of their own, and static sites, served by the
// built-in static server.
#include "core/sites/SiteManager.h"

#include "core/foundation/CanonicalPath.h"
#include "core/foundation/FileCommit.h"
#include "core/foundation/KIVError.h"
#include "core/foundation/KIVPaths.h"
#include "core/foundation/ProcessRunner.h"
#include "core/serving/SiteOwnedProcess.h"
#include "core/serving/SiteProxyTarget.h"
#include "core/serving/SiteStaticServer.h"
#include "core/sites/SiteGateway.h"

namespace kiv {

QCoro::Task<> SiteManager::startProxySite(Site site, QUuid generation, CancellationToken cancel)
{
    const std::optional<QString> caddy = KIVPaths::executable(QStringLiteral("caddy"));
    if (!caddy) {
        throw KIVError(QStringLiteral("Install Caddy in Settings to start a proxy site."));
    }
    const QString folder = KIVPaths::ensureDirectory(m_context.root.siteFolder(site.id));
    const QString document = folder + QStringLiteral("/proxy.json");
    FileCommit::writeAtomically(
        document,
        SiteProxyTarget::configuration(site.proxyTarget, static_cast<int>(site.port), site.responseHeaders),
        0600);
    co_await SiteGateway::validate(*caddy, document, cancel);
    checkGeneration(site.id, generation, cancel);
    SiteOwnedProcess *gateway = makeProcess(site, generation);
    gateway->start(SiteGateway::launch(m_context.root, *caddy, document, logPath(site)));
}

void SiteManager::startStaticSite(const Site &site, const QUuid &generation)
{
    if (const auto earlier = m_servers.find(site.id); earlier != m_servers.end()) {
        earlier->second->stop();
        earlier->second->deleteLater();
        m_servers.erase(earlier);
    }
    // The folder a linked document root names now; a later change of the link waits for the
    // next start.
    auto *server = new SiteStaticServer(canonicalPath(site.documentRoot()), static_cast<int>(site.port),
                                        site.spaFallback, site.responseHeaders, site.directoryListing, this);
    server->setOnFailure(failureReport(site, generation));
    m_servers[site.id] = server;
    server->start();
}

} // namespace kiv
