// Proxy sites, run behind a gateway process of their own, and static sites, served by the
// built-in static server.
#include "core/sites/SiteManager.h"

#include <QFileInfo>

#include "core/foundation/CanonicalPath.h"
#include "core/foundation/FileCommit.h"
#include "core/foundation/KIVError.h"
#include "core/foundation/KIVPaths.h"
#include "core/foundation/ProcessRunner.h"
#include "core/serving/SiteAcceptedHosts.h"
#include "core/serving/SiteGatewayHosts.h"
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
        guardedGatewayDocument(site,
                               SiteProxyTarget::configuration(site.proxyTarget, static_cast<int>(site.port),
                                                              site.responseHeaders)),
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
    auto hosts = std::make_shared<SiteAcceptedHosts>(ownHostnames(site));
    hosts->setSharedNames(m_sharedHostnames[site.id]);
    auto *server =
        new SiteStaticServer(canonicalPath(site.documentRoot()), static_cast<int>(site.port),
                             site.spaFallback, site.responseHeaders, site.directoryListing, hosts, this);
    server->setOnFailure(failureReport(site, generation));
    m_servers[site.id] = server;
    m_acceptedHosts[site.id] = std::move(hosts);
    server->start();
}

QStringList SiteManager::ownHostnames(const Site &site)
{
    QStringList names = site.hostnames();
    if (!site.localHost.isEmpty() && !names.contains(site.localHost)) {
        names.append(site.localHost);
    }
    return names;
}

QString SiteManager::sharedHostnamesFolder(const QUuid &site) const
{
    return m_context.root.siteFolder(site) + QStringLiteral("/shared-hosts");
}

QByteArray SiteManager::guardedGatewayDocument(const Site &site, const QByteArray &document) const
{
    const QString folder = sharedHostnamesFolder(site.id);
    const auto shared = m_sharedHostnames.find(site.id);
    SiteGatewayHosts::writeSharedNames(folder,
                                       shared == m_sharedHostnames.end() ? QStringList() : shared->second);
    return SiteGatewayHosts::guarded(document, ownHostnames(site), folder);
}

void SiteManager::setSharedHostnames(const QUuid &site, const QStringList &names)
{
    if (m_sharedHostnames[site] == names) {
        return;
    }
    m_sharedHostnames[site] = names;
    if (const auto hosts = m_acceptedHosts.find(site); hosts != m_acceptedHosts.end()) {
        hosts->second->setSharedNames(names);
    }
    try {
        if (QFileInfo::exists(sharedHostnamesFolder(site)) || !names.isEmpty()) {
            SiteGatewayHosts::writeSharedNames(sharedHostnamesFolder(site), names);
        }
    } catch (const std::exception &error) {
        setLastError(describeError(error));
    }
}

} // namespace kiv
