#include "core/sharing/SiteSharingRun.h"

#include <algorithm>

#include "core/foundation/KIVError.h"
#include "core/sharing/SiteSharingPlan.h"
#include "core/sharing/TunnelConfiguration.h"
#include "core/sharing/TunnelManager.h"
#include "core/sites/SiteDiscovery.h"
#include "core/sites/SiteManager.h"
#include "core/sites/SiteSharingPolicy.h"

namespace kiv {

SiteSharingRun::SiteSharingRun(Context context, Request request)
    : m_context(std::move(context))
    , m_request(std::move(request))
{}

QCoro::Task<> SiteSharingRun::work()
{
    m_sessions = co_await share();
}

void SiteSharingRun::checkHostnameOwnership(const TunnelManager &tunnels, const QString &hostname,
                                            const QUuid &siteID)
{
    std::vector<TunnelRoute> routes;
    for (const NamedTunnel &tunnel : tunnels.namedTunnels()) {
        routes.insert(routes.end(), tunnel.routes.begin(), tunnel.routes.end());
    }
    for (const RemoteTunnel &tunnel : tunnels.remoteTunnels()) {
        routes.insert(routes.end(), tunnel.routes.begin(), tunnel.routes.end());
    }
    for (const TunnelRoute &route : routes) {
        QString normalized;
        try {
            normalized = SiteDiscovery::normalizedHost(route.hostname.trimmed(), false, false);
            TunnelConfiguration::validateHostname(normalized);
        } catch (const KIVError &) {
            continue; // a damaged saved route claims no name
        }
        if (normalized == hostname && route.siteID != siteID) {
            throw KIVError(
                QStringLiteral("This hostname is saved for another site. Choose a different hostname or "
                               "edit its saved routes in Sharing."));
        }
    }
}

QCoro::Task<std::vector<TunnelSession>> SiteSharingRun::share()
{
    SiteManager &sites = *m_context.sites;
    Site site = currentSite();
    if (!sites.state(site).isRunning() && m_context.start) {
        setProgressText(QStringLiteral("Starting ") + site.name + QStringLiteral("…"));
        const auto start = m_context.start;
        co_await start(site, cancellation());
    }
    site = currentSite();
    if (!sites.state(site).isRunning()) {
        throw KIVError(
            QStringLiteral("The site stopped before sharing could begin. Start it and try again."));
    }
    if (m_request.hostname) {
        co_return co_await shareOwnDomain(*m_request.hostname);
    }
    setProgressText(QStringLiteral("Starting Cloudflare Tunnel…"));
    const TunnelSession session = co_await m_context.tunnels->startQuick(site, cancellation());
    cancellation().throwIfCancelled();
    co_return std::vector<TunnelSession>{session};
}

QCoro::Task<QString> SiteSharingRun::settleTunnel()
{
    TunnelManager &tunnels = *m_context.tunnels;
    const QString chosen = m_request.tunnelID;
    if (!chosen.isEmpty()) {
        const auto &named = tunnels.namedTunnels();
        if (std::none_of(named.begin(), named.end(),
                         [&](const NamedTunnel &tunnel) { return tunnel.id == chosen; })) {
            throw KIVError(
                QStringLiteral("This saved tunnel is no longer available. Choose another tunnel."));
        }
        co_return chosen;
    }
    QString settled;
    const QString name = SiteSharingPlan::suggestedTunnelName(currentSite());
    for (const NamedTunnel &tunnel : tunnels.namedTunnels()) {
        if (tunnel.name.compare(name, Qt::CaseInsensitive) == 0) {
            settled = tunnel.id;
            break;
        }
    }
    if (settled.isEmpty()) {
        setProgressText(QStringLiteral("Creating your Cloudflare tunnel…"));
        const NamedTunnel created = co_await tunnels.createNamed(name, cancellation());
        cancellation().throwIfCancelled();
        settled = created.id;
    }
    // A later failure leaves the tunnel saved: trying again reuses it.
    m_request.tunnelID = settled;
    Q_EMIT tunnelSettled();
    co_return settled;
}

QCoro::Task<std::vector<TunnelSession>> SiteSharingRun::shareOwnDomain(QString hostname)
{
    TunnelManager &tunnels = *m_context.tunnels;
    const QUuid siteID = m_request.site.id;
    checkHostnameOwnership(tunnels, hostname, siteID);
    const QString settled = co_await settleTunnel();

    Site site = currentSite();
    checkHostnameOwnership(tunnels, hostname, siteID);
    std::optional<NamedTunnel> tunnel;
    for (const NamedTunnel &saved : tunnels.namedTunnels()) {
        if (saved.id == settled) {
            tunnel = saved;
        }
    }
    if (!tunnel) {
        throw KIVError(
            QStringLiteral("This saved tunnel changed while sharing was being prepared. Choose a tunnel and "
                           "try again."));
    }
    tunnels.saveRoutes(tunnel->id, SiteSharingPlan::adding(siteID, hostname, tunnel->routes));

    setProgressText(QStringLiteral("Connecting ") + hostname + QStringLiteral("…"));
    co_await tunnels.routeDNS(hostname, tunnel->id, cancellation());
    cancellation().throwIfCancelled();
    site = currentSite();
    checkHostnameOwnership(tunnels, hostname, siteID);
    if (!m_context.sites->state(site).isRunning()) {
        throw KIVError(
            QStringLiteral("The site stopped while its domain was connecting. Its saved tunnel can be used "
                           "when you try again."));
    }
    setProgressText(QStringLiteral("Starting Cloudflare Tunnel…"));
    std::vector<TunnelManager::RouteOrigin> origins{{.site = site, .hostname = hostname}};
    std::vector<TunnelSession> sessions =
        co_await tunnels.startNamed(std::move(origins), tunnel->id, tunnel->credentialsPath, cancellation());
    cancellation().throwIfCancelled();
    co_return sessions;
}

Site SiteSharingRun::currentSite() const
{
    cancellation().throwIfCancelled();
    for (const Site &stored : m_context.sites->sites()) {
        if (stored.id == m_request.site.id && stored == m_request.site) {
            if (const std::optional<QString> restriction = SiteSharingPolicy::restriction(stored)) {
                throw KIVError(*restriction);
            }
            return stored;
        }
    }
    throw KIVError(QStringLiteral("This site's settings changed. Review them and share again."));
}

} // namespace kiv
