// Dashboard-managed connectors: a private token file per tunnel, the saved list, and a start
// that needs the user's acceptance of the dashboard's routing.
#include <QDir>
#include <QFile>
#include <nlohmann/json.hpp>

#include "core/foundation/BoundedFile.h"
#include "core/foundation/FileCommit.h"
#include "core/foundation/KIVError.h"
#include "core/foundation/KIVPaths.h"
#include "core/foundation/StoredJson.h"
#include "core/foundation/WorkspaceCoexistence.h"
#include "core/sharing/TunnelConfiguration.h"
#include "core/sharing/TunnelManager.h"
#include "core/sites/SiteSharingPolicy.h"

namespace kiv {

namespace {

constexpr std::int64_t largestToken = 16'384 * 4;

} // namespace

void TunnelManager::saveRemote()
{
    if (m_remoteConfigurationDamaged) {
        throw KIVError(QStringLiteral("The saved token configuration is unreadable and has been preserved."));
    }
    KIVPaths::ensureDirectory(cloudflareFolder());
    StoredJson::write(cloudflareFolder() + QStringLiteral("/remote-tunnels.json"),
                      nlohmann::json(m_remoteTunnels));
}

RemoteTunnel TunnelManager::importToken(const QString &name, const QString &token,
                                        const std::vector<TunnelRoute> &routes)
{
    if (m_remoteConfigurationDamaged) {
        throw KIVError(QStringLiteral("Restore the saved remote tunnel configuration first."));
    }
    const QString tunnelID = TunnelConfiguration::tokenTunnelID(token);
    validateRoutes(routes);
    if (name.trimmed().isEmpty() || name.size() > 120) {
        throw KIVError(QStringLiteral("Give this tunnel a name."));
    }
    if (m_namedReservations.contains(tunnelID)) {
        throw KIVError(QStringLiteral("Stop this tunnel before replacing its token."));
    }
    const QString folder = KIVPaths::ensureDirectory(cloudflareFolder() + QStringLiteral("/tokens"));
    const QString tokenFile = folder + QLatin1Char('/') + tunnelID + QStringLiteral(".token");
    const std::vector<RemoteTunnel> keptList = m_remoteTunnels;
    std::optional<QByteArray> keptToken;
    try {
        keptToken = BoundedFile::read(tokenFile, largestToken);
    } catch (...) {
    }
    try {
        FileCommit::writeAtomically(tokenFile, token.toUtf8(), 0600);
        std::erase_if(m_remoteTunnels, [&tunnelID](const RemoteTunnel &t) { return t.id == tunnelID; });
        RemoteTunnel saved{.id = tunnelID, .name = name, .tokenFile = tokenFile, .routes = routes};
        m_remoteTunnels.push_back(saved);
        saveRemote();
        Q_EMIT changed();
        return saved;
    } catch (...) {
        m_remoteTunnels = keptList;
        try {
            if (keptToken) {
                FileCommit::writeAtomically(tokenFile, *keptToken, 0600);
            } else {
                QFile::remove(tokenFile);
            }
        } catch (...) {
        }
        throw;
    }
}

void TunnelManager::removeRemote(const QString &id)
{
    const KIVError chooseConnector(QStringLiteral("Choose a saved connector with readable configuration."));
    if (m_remoteConfigurationDamaged) {
        throw chooseConnector;
    }
    const auto found = std::find_if(m_remoteTunnels.begin(), m_remoteTunnels.end(),
                                    [&id](const RemoteTunnel &t) { return t.id == id; });
    if (found == m_remoteTunnels.end()) {
        throw chooseConnector;
    }
    if (m_namedReservations.contains(id.toLower())) {
        throw KIVError(QStringLiteral("Stop this connector before removing its saved token."));
    }
    const QString tokenPath = QDir::cleanPath(found->tokenFile);
    const QString tokensFolder =
        QDir::cleanPath(cloudflareFolder() + QStringLiteral("/tokens")) + QLatin1Char('/');
    if (!tokenPath.startsWith(tokensFolder)) {
        throw KIVError(
            QStringLiteral("The token file is outside KIV's private token directory and was preserved."));
    }
    const std::vector<RemoteTunnel> kept = m_remoteTunnels;
    std::erase_if(m_remoteTunnels, [&id](const RemoteTunnel &t) { return t.id == id; });
    const auto restore = [this, &kept] {
        m_remoteTunnels = kept;
        try {
            saveRemote();
        } catch (...) {
        }
    };
    try {
        saveRemote();
    } catch (...) {
        restore();
        throw;
    }
    QFile token(tokenPath);
    if (token.exists() && !token.remove()) {
        restore();
        throw KIVError(token.errorString());
    }
    Q_EMIT changed();
}

QCoro::Task<std::vector<TunnelSession>> TunnelManager::startRemote(RemoteTunnel tunnel,
                                                                   std::vector<Site> sites,
                                                                   bool acceptDashboardConfiguration,
                                                                   CancellationToken cancel)
{
    std::vector<RouteOrigin> origins;
    for (const TunnelRoute &route : tunnel.routes) {
        const auto site = std::find_if(sites.begin(), sites.end(),
                                       [&route](const Site &s) { return s.id == route.siteID; });
        if (site == sites.end()) {
            throw KIVError(QStringLiteral("A site associated with this connector is no longer linked."));
        }
        if (const std::optional<QString> restriction = SiteSharingPolicy::restriction(*site)) {
            throw KIVError(*restriction);
        }
        origins.push_back(RouteOrigin{*site, route.hostname});
    }
    WorkspaceCoexistence::require(m_root.path());
    if (!acceptDashboardConfiguration) {
        throw KIVError(QStringLiteral(
            "Review and accept this tunnel's Cloudflare dashboard routing before starting it."));
    }
    const auto saved = std::find_if(m_remoteTunnels.begin(), m_remoteTunnels.end(),
                                    [&tunnel](const RemoteTunnel &t) { return t.id == tunnel.id; });
    if (saved == m_remoteTunnels.end() || saved->name != tunnel.name ||
        saved->tokenFile != tunnel.tokenFile || saved->routes != tunnel.routes) {
        throw KIVError(QStringLiteral("This token connection changed. Review it again before sharing."));
    }
    const QString token = QString::fromUtf8(BoundedFile::read(tunnel.tokenFile, largestToken));
    if (TunnelConfiguration::tokenTunnelID(token) != tunnel.id) {
        throw KIVError(QStringLiteral("The saved connector token does not match this tunnel."));
    }
    QCoro::Task<std::vector<TunnelSession>> started =
        startGroup(std::move(origins), tunnel.id, std::nullopt, tunnel.tokenFile, cancel);
    co_return co_await std::move(started);
}

} // namespace kiv
