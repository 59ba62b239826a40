// The sharing words: publishing running sites through the tunnel manager, with the explicit
// confirmation without which nothing is published.
#include <QUuid>

#include "core/control/ControlRequestText.h"
#include "core/control/ControlRouter.h"
#include "core/foundation/KIVError.h"
#include "core/foundation/StoredJson.h"
#include "core/sharing/SiteSharingRun.h"
#include "core/sharing/TunnelManager.h"
#include "core/sites/Site.h"
#include "core/sites/SiteManager.h"

namespace kiv {

namespace {

bool hasExactly(const front::ControlRequest &request, const char *key, const char *value)
{
    const auto found = request.arguments.find(key);
    return found != request.arguments.end() && found->second == value;
}

front::ControlValue sharingRecord(const TunnelSession &session)
{
    front::ControlValue record = front::ControlValue::object();
    record.set("id", controlIdText(session.id).toStdString());
    record.set("siteID", controlIdText(session.siteID).toStdString());
    record.set("siteName", session.siteName.toStdString());
    record.set("kind", text(session.kind).toStdString());
    record.set("status", session.state.label().toStdString());
    record.set("url", session.publicURL ? front::ControlValue(session.publicURL->toString().toStdString())
                                        : front::ControlValue());
    // A failed share says why, not only that it needs attention.
    const std::optional<QString> error = session.state.error();
    record.set("error", error ? front::ControlValue(error->toStdString()) : front::ControlValue());
    return record;
}

front::ControlValue routeRecords(const std::vector<TunnelRoute> &routes)
{
    front::ControlValue records = front::ControlValue::array();
    for (const TunnelRoute &route : routes) {
        front::ControlValue record = front::ControlValue::object();
        record.set("siteID", controlIdText(route.siteID).toStdString());
        record.set("hostname", route.hostname.toStdString());
        records.append(std::move(record));
    }
    return records;
}

front::ControlValue savedTunnelRecord(const QString &id, const QString &name, const char *kind,
                                      const std::vector<TunnelRoute> &routes)
{
    front::ControlValue record = front::ControlValue::object();
    record.set("id", id.toStdString());
    record.set("name", name.toStdString());
    record.set("kind", kind);
    record.set("routes", routeRecords(routes));
    return record;
}

} // namespace

void ControlRouter::setTunnelManager(TunnelManager *tunnels)
{
    m_tunnels = tunnels;
}

TunnelManager &ControlRouter::tunnels()
{
    if (m_tunnels) {
        return *m_tunnels;
    }
    if (!m_ownTunnels) {
        m_ownTunnels = std::make_unique<TunnelManager>(m_sites->root());
    }
    return *m_ownTunnels;
}

namespace {

void requireRunning(const SiteManager &manager, const std::vector<Site> &sites)
{
    for (const Site &site : sites) {
        const auto state = manager.states().find(site.id);
        if (state == manager.states().end() || !state->second.isRunning()) {
            throw KIVError(
                QStringLiteral("Start %1 locally before sharing it. Sharing never starts an origin "
                               "automatically.")
                    .arg(site.name));
        }
    }
}

std::vector<TunnelManager::RouteOrigin> routeOrigins(const SiteManager &manager,
                                                     const std::vector<TunnelRoute> &routes)
{
    if (routes.empty()) {
        throw KIVError(QStringLiteral("Save at least one site route in KIV before starting this connector."));
    }
    std::vector<TunnelManager::RouteOrigin> origins;
    for (const TunnelRoute &route : routes) {
        const auto found = std::find_if(manager.sites().begin(), manager.sites().end(),
                                        [&route](const Site &site) { return site.id == route.siteID; });
        if (found == manager.sites().end()) {
            throw KIVError(
                QStringLiteral("A saved route references a site that is no longer linked. Update the "
                               "connector in KIV."));
        }
        origins.push_back(TunnelManager::RouteOrigin{*found, route.hostname});
    }
    return origins;
}

front::ControlResponse listSharing(const front::ControlRequest &request, const TunnelManager &manager,
                                   const std::optional<QUuid> &filter)
{
    QStringList sessionLines;
    front::ControlValue sessions = front::ControlValue::array();
    for (const TunnelSession &session : manager.tunnels()) {
        if (filter && session.siteID != *filter) {
            continue;
        }
        sessionLines << controlIdText(session.id) + QLatin1Char('\t') + session.siteName + QLatin1Char('\t') +
                            session.state.label() + QLatin1Char('\t') +
                            (session.publicURL ? session.publicURL->toString() : QStringLiteral("\u2014")) +
                            (session.state.error() ? QLatin1Char('\t') + *session.state.error() : QString());
        sessions.append(sharingRecord(session));
    }
    front::ControlValue saved = front::ControlValue::array();
    for (const NamedTunnel &tunnel : manager.namedTunnels()) {
        sessionLines << QStringLiteral("Saved named tunnel: ") + tunnel.id + QLatin1Char('\t') + tunnel.name;
        saved.append(savedTunnelRecord(tunnel.id, tunnel.name, "named", tunnel.routes));
    }
    for (const RemoteTunnel &tunnel : manager.remoteTunnels()) {
        sessionLines << QStringLiteral("Saved dashboard tunnel: ") + tunnel.id + QLatin1Char('\t') +
                            tunnel.name;
        saved.append(savedTunnelRecord(tunnel.id, tunnel.name, "remote", tunnel.routes));
    }
    front::ControlValue data = front::ControlValue::object();
    data.set("sessions", std::move(sessions));
    data.set("savedTunnels", std::move(saved));
    return ControlRouter::response(request, sessionLines.join(QLatin1Char('\n')), std::move(data));
}

std::vector<Site> originSites(const std::vector<TunnelManager::RouteOrigin> &origins)
{
    std::vector<Site> sites;
    for (const TunnelManager::RouteOrigin &origin : origins) {
        sites.push_back(origin.site);
    }
    return sites;
}

} // namespace

QCoro::Task<front::ControlResponse> ControlRouter::handleSharing(front::ControlRequest request,
                                                                 CancellationToken cancel)
{
    const QString command = QString::fromStdString(request.command);
    TunnelManager &manager = tunnels();
    if (command == QLatin1String("sharing.list")) {
        std::optional<QUuid> filter;
        if (request.arguments.contains("site")) {
            filter = site(request).id;
        }
        co_return listSharing(request, manager, filter);
    }
    if (command == QLatin1String("sharing.stop")) {
        const QString text = required(QStringLiteral("session"), request);
        const QUuid id = QUuid::fromString(text);
        const KIVError chooseSession(QStringLiteral("Choose a full sharing session ID from kiv shares."));
        if (id.isNull() || text.size() != 36) {
            throw chooseSession;
        }
        const auto &all = manager.tunnels();
        if (std::none_of(all.begin(), all.end(), [&id](const TunnelSession &s) { return s.id == id; })) {
            throw chooseSession;
        }
        manager.stop(id);
        co_await SiteManager::waitForProcessCleanup();
        co_return response(request,
                           QStringLiteral("Stopped this share. Other named-tunnel routes may reconnect; "
                                          "dashboard-managed connectors stop as a whole."));
    }
    if (command == QLatin1String("sharing.stop-site")) {
        const Site found = site(request);
        manager.stopSite(found.id);
        co_await SiteManager::waitForProcessCleanup();
        co_return response(
            request, QStringLiteral("Stopped sharing %1. The local site remains running.").arg(found.name));
    }
    // Nothing is published without the explicit confirmation, checked before anything else.
    if (!hasExactly(request, "confirmPublic", "yes")) {
        throw KIVError(
            QStringLiteral("Sharing exposes local content publicly. An explicit sharing request with "
                           "confirmPublic=yes is required."));
    }
    if (command == QLatin1String("sharing.start")) {
        const Site found = site(request);
        requireRunning(*m_sites, {found});
        // The sharing sheet's own run, for a site that runs already: the command starts no site.
        SiteSharingRun share({.sites = m_sites, .tunnels = &manager, .start = {}},
                             {.site = found, .hostname = std::nullopt, .tunnelID = QString()});
        const CancellationToken::Registration forward = cancel.onCancel([&share] { share.cancel(); });
        co_await share.run();
        share.throwIfEndedEarly();
        const TunnelSession session = share.sessions().front();
        const front::ControlValue record = sharingRecord(session);
        co_return response(
            request,
            QStringLiteral("Sharing requested for %1. Session %2 is %3; use kiv shares for its verified URL.")
                .arg(found.name, controlIdText(session.id), session.state.label().toLower()),
            record);
    }
    co_return co_await startSavedTunnel(std::move(request), std::move(cancel));
}

QCoro::Task<front::ControlResponse> ControlRouter::startSavedTunnel(front::ControlRequest request,
                                                                    CancellationToken cancel)
{
    TunnelManager &manager = tunnels();
    const QString wanted = required(QStringLiteral("tunnel"), request);
    std::vector<NamedTunnel> named;
    for (const NamedTunnel &tunnel : manager.namedTunnels()) {
        if (tunnel.id.compare(wanted, Qt::CaseInsensitive) == 0 || tunnel.name == wanted) {
            named.push_back(tunnel);
        }
    }
    std::vector<RemoteTunnel> remote;
    for (const RemoteTunnel &tunnel : manager.remoteTunnels()) {
        if (tunnel.id.compare(wanted, Qt::CaseInsensitive) == 0 || tunnel.name == wanted) {
            remote.push_back(tunnel);
        }
    }
    if (named.size() + remote.size() != 1) {
        throw KIVError(
            QStringLiteral("Choose one saved tunnel by full ID or unique name from kiv shares. Configure "
                           "its routes in KIV first."));
    }
    std::vector<TunnelSession> sessions;
    if (!named.empty()) {
        const NamedTunnel tunnel = named.front();
        std::vector<TunnelManager::RouteOrigin> origins = routeOrigins(*m_sites, tunnel.routes);
        requireRunning(*m_sites, originSites(origins));
        sessions = co_await manager.startNamed(std::move(origins), tunnel.id, tunnel.credentialsPath, cancel);
    } else {
        const RemoteTunnel tunnel = remote.front();
        const std::vector<TunnelManager::RouteOrigin> origins = routeOrigins(*m_sites, tunnel.routes);
        std::vector<Site> sites = originSites(origins);
        requireRunning(*m_sites, sites);
        if (!hasExactly(request, "acceptDashboard", "yes")) {
            throw KIVError(
                QStringLiteral("This connector uses Cloudflare dashboard routing, which KIV cannot "
                               "constrain. Review it and explicitly pass acceptDashboard=yes."));
        }
        sessions = co_await manager.startRemote(tunnel, std::move(sites), true, cancel);
    }
    front::ControlValue records = front::ControlValue::array();
    for (const TunnelSession &session : sessions) {
        records.append(sharingRecord(session));
    }
    co_return response(
        request,
        QStringLiteral("Started the saved connector with %1 associated routes. Use kiv shares to check "
                       "live connectivity and URLs. No DNS records were changed.")
            .arg(sessions.size()),
        std::move(records));
}

} // namespace kiv
