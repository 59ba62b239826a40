// Sharing in the app model: the tunnel manager follows the sites it publishes, and the sites'
// servers answer the public names they are shared under.
#include "app/model/AppModel.h"

#include <map>

#include "core/sharing/TunnelManager.h"
#include "core/sites/SiteManager.h"

namespace kiv {

namespace {

/// The public names of every active share, by site.
std::map<QUuid, QStringList> sharedHostnames(const TunnelManager &tunnels)
{
    std::map<QUuid, QStringList> names;
    const auto addRoutes = [&names](const QUuid &site, const std::vector<TunnelRoute> &routes) {
        for (const TunnelRoute &route : routes) {
            if (route.siteID == site && !names[site].contains(route.hostname)) {
                names[site].append(route.hostname);
            }
        }
    };
    for (const TunnelSession &session : tunnels.tunnels()) {
        if (!session.state.isActive()) {
            continue;
        }
        QStringList &siteNames = names[session.siteID];
        if (session.publicURL && !session.publicURL->host().isEmpty() &&
            !siteNames.contains(session.publicURL->host())) {
            siteNames.append(session.publicURL->host());
        }
        for (const NamedTunnel &tunnel : tunnels.namedTunnels()) {
            addRoutes(session.siteID, tunnel.routes);
        }
        for (const RemoteTunnel &tunnel : tunnels.remoteTunnels()) {
            addRoutes(session.siteID, tunnel.routes);
        }
    }
    return names;
}

} // namespace

void AppModel::wireSharing()
{
    connect(m_sites.get(), &SiteManager::siteStopped, this,
            [this](const Site &site) { m_tunnels->stopSite(site.id); });
    connect(m_tunnels.get(), &TunnelManager::changed, this, [this] {
        const std::map<QUuid, QStringList> shared = sharedHostnames(*m_tunnels);
        for (const Site &site : m_sites->sites()) {
            const auto names = shared.find(site.id);
            m_sites->setSharedHostnames(site.id, names == shared.end() ? QStringList() : names->second);
        }
        Q_EMIT changed();
    });
    connect(m_tunnels.get(), &TunnelManager::sessionFailed, this,
            [this](const QString &siteName, const QString &message) {
                record(QStringLiteral("Sharing · %1: %2").arg(siteName, message), true);
            });
}

} // namespace kiv
