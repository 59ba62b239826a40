// Sharing groups: one connector of a named tunnel or a dashboard-managed connector serving
// several sites, each shown as a session of its own.
#include <sys/stat.h>

#include <QPointer>
#include <QSet>
#include <QTimer>

#include "core/foundation/CancellationError.h"
#include "core/foundation/FileCommit.h"
#include "core/foundation/KIVError.h"
#include "core/foundation/KIVPaths.h"
#include "core/foundation/StoredJson.h"
#include "core/foundation/WorkspaceCoexistence.h"
#include "core/serving/SiteOwnedProcess.h"
#include "core/sharing/TunnelConfiguration.h"
#include "core/sharing/TunnelManager.h"
#include "core/sites/SiteSharingPolicy.h"

namespace kiv {

namespace {

constexpr auto pendingStopPoll = std::chrono::milliseconds(50);

void requireShareable(const std::vector<Site> &sites)
{
    for (const Site &site : sites) {
        if (const std::optional<QString> restriction = SiteSharingPolicy::restriction(site)) {
            throw KIVError(*restriction);
        }
    }
}

} // namespace

QCoro::Task<std::vector<TunnelSession>> TunnelManager::startGroup(std::vector<RouteOrigin> routes,
                                                                  QString tunnelID,
                                                                  std::optional<QString> credentialsFile,
                                                                  std::optional<QString> tokenFile,
                                                                  CancellationToken cancel)
{
    std::vector<Site> sites;
    for (const RouteOrigin &route : routes) {
        sites.push_back(route.site);
    }
    requireShareable(sites);
    WorkspaceCoexistence::require(m_root.path());
    const QString key = tunnelID.toLower();
    requireGroupFree(routes, tunnelID);
    const QUuid token = QUuid::createUuid();
    reserveGroup(routes, key, token);
    QPointer<TunnelManager> self(this);
    const auto release = [self, key, token, routes] {
        if (self) {
            self->releaseGroup(routes, key, token);
        }
    };
    try {
        cloudflared();
        for (const RouteOrigin &route : routes) {
            co_await ensureOrigin(route.site);
            if (!self) {
                throw CancellationError();
            }
        }
        if (cancel.isCancelled()) {
            throw CancellationError();
        }
        for (const RouteOrigin &route : routes) {
            const auto entry = m_startingSites.find(route.site.id);
            if (entry == m_startingSites.end() || entry->second != token) {
                throw CancellationError();
            }
        }
        requireShareable(sites);

        std::vector<TunnelSession> created = addGroupSessions(routes, tokenFile.has_value());
        const SharingGroup group = addGroup(routes, created, key, credentialsFile, tokenFile);
        Q_EMIT changed();
        try {
            launchGroup(group);
        } catch (const std::exception &error) {
            fail(group.id, describeError(error));
            throw;
        }
        release();
        co_return created;
    } catch (...) {
        release();
        throw;
    }
}

void TunnelManager::requireGroupFree(const std::vector<RouteOrigin> &routes, const QString &tunnelID) const
{
    QSet<QString> hostnames;
    for (const RouteOrigin &route : routes) {
        hostnames.insert(route.hostname);
    }
    if (!TunnelConfiguration::isUUIDText(tunnelID) || routes.empty() || routes.size() > 100 ||
        static_cast<std::size_t>(hostnames.size()) != routes.size()) {
        throw KIVError(QStringLiteral("Select at least one site and distinct public hostnames."));
    }
    if (m_namedReservations.contains(tunnelID.toLower())) {
        throw KIVError(QStringLiteral(
            "This named tunnel is already sharing. Stop it before starting a different route set."));
    }
    const KIVError hostnameTaken(
        QStringLiteral("This public hostname is already associated with an active connector."));
    const KIVError siteTaken(QStringLiteral("One of these sites is already sharing or connecting."));
    for (const RouteOrigin &route : routes) {
        TunnelConfiguration::validateHostname(route.hostname);
        if (m_pendingHostnames.contains(route.hostname)) {
            throw hostnameTaken;
        }
        for (const TunnelSession &each : m_tunnels) {
            const auto address = m_discoveredURLs.find(each.id);
            if (each.state.isActive() && address != m_discoveredURLs.end() &&
                address->second.host() == route.hostname) {
                throw hostnameTaken;
            }
        }
        if (m_startingSites.contains(route.site.id)) {
            throw siteTaken;
        }
        for (const TunnelSession &each : m_tunnels) {
            if (each.siteID == route.site.id && each.state.isActive()) {
                throw siteTaken;
            }
        }
    }
}

void TunnelManager::reserveGroup(const std::vector<RouteOrigin> &routes, const QString &key,
                                 const QUuid &token)
{
    m_namedReservations[key] = token;
    for (const RouteOrigin &route : routes) {
        m_startingSites[route.site.id] = token;
        m_pendingHostnames[route.hostname] = token;
    }
}

void TunnelManager::releaseGroup(const std::vector<RouteOrigin> &routes, const QString &key,
                                 const QUuid &token)
{
    // Only what this start still holds: a later start may have taken an entry over.
    const auto releaseEntry = [&token](auto &table, const auto &entryKey) {
        const auto found = table.find(entryKey);
        if (found != table.end() && found->second == token) {
            table.erase(found);
        }
    };
    releaseEntry(m_namedReservations, key);
    for (const RouteOrigin &route : routes) {
        releaseEntry(m_startingSites, route.site.id);
        releaseEntry(m_pendingHostnames, route.hostname);
    }
}

std::vector<TunnelSession> TunnelManager::addGroupSessions(const std::vector<RouteOrigin> &routes,
                                                           bool remote)
{
    const QString logPath = newLogPath(QUuid::createUuid());
    std::vector<TunnelSession> created;
    for (const RouteOrigin &route : routes) {
        TunnelSession made{
            .id = QUuid::createUuid(),
            .siteID = route.site.id,
            .siteName = route.site.name,
            .kind = remote ? TunnelKind::remote : TunnelKind::named,
            .state = TunnelState::starting(),
            .publicURL = std::nullopt,
            .startedAt = QDateTime::currentDateTimeUtc(),
            .logPath = logPath,
        };
        m_tunnels.insert(m_tunnels.begin(), made);
        created.push_back(made);
    }
    return created;
}

TunnelManager::SharingGroup TunnelManager::addGroup(const std::vector<RouteOrigin> &routes,
                                                    const std::vector<TunnelSession> &sessions,
                                                    const QString &key,
                                                    std::optional<QString> credentialsFile,
                                                    std::optional<QString> tokenFile)
{
    SharingGroup group{.id = sessions.front().id,
                       .tunnelID = key,
                       .credentialsFile = std::move(credentialsFile),
                       .tokenFile = std::move(tokenFile),
                       .origins = {}};
    for (std::size_t index = 0; index < routes.size(); ++index) {
        group.origins.push_back(GroupOrigin{routes[index].site, routes[index].hostname, sessions[index].id});
    }
    m_sharingGroups[group.id] = group;
    m_namedReservations[key] = group.id;
    m_groupRevisions[group.id] = QUuid::createUuid();
    for (const GroupOrigin &origin : group.origins) {
        m_groupBySession[origin.sessionID] = group.id;
        const QUrl url(QStringLiteral("https://") + origin.hostname, QUrl::StrictMode);
        if (url.isValid()) {
            m_discoveredURLs[origin.sessionID] = url;
        } else {
            m_discoveredURLs.erase(origin.sessionID);
        }
    }
    return group;
}

void TunnelManager::launchGroup(const SharingGroup &group)
{
    std::vector<Site> sites;
    for (const GroupOrigin &origin : group.origins) {
        sites.push_back(origin.site);
    }
    requireShareable(sites);
    WorkspaceCoexistence::require(m_root.path());
    const QString folder = KIVPaths::ensureDirectory(cloudflareFolder() + QStringLiteral("/configurations"));
    const QString configuration =
        folder + QLatin1Char('/') + StoredJson::uuid(group.id) + QStringLiteral(".yml");
    QStringList arguments{QStringLiteral("tunnel"),    QStringLiteral("--no-autoupdate"),
                          QStringLiteral("--metrics"), QStringLiteral("127.0.0.1:0"),
                          QStringLiteral("--config"),  configuration};
    if (!group.tokenFile) {
        std::vector<std::pair<QString, std::int64_t>> routes;
        for (const GroupOrigin &origin : group.origins) {
            routes.emplace_back(origin.hostname, origin.site.port);
        }
        const QString text = TunnelConfiguration::namedConfig(group.tunnelID, routes,
                                                              group.credentialsFile.value_or(QString()));
        FileCommit::writeAtomically(configuration, text.toUtf8(), 0600);
        arguments << QStringLiteral("run") << group.tunnelID;
    } else {
        FileCommit::writeAtomically(configuration, TunnelConfiguration::dashboardConfiguration.toUtf8(),
                                    0600);
        arguments << QStringLiteral("run") << QStringLiteral("--token-file") << *group.tokenFile;
    }
    if (::chmod(configuration.toLocal8Bit().constData(), 0600) != 0) {
        throw std::system_error(errno, std::generic_category(), configuration.toStdString());
    }
    const TunnelSession *owner = session(group.id);
    if (!owner) {
        throw KIVError(QStringLiteral("The tunnel session is no longer available."));
    }
    const TunnelSession copy = *owner;
    launch(cloudflared(), arguments, copy, folder);
}

void TunnelManager::stopGroup(QUuid groupID)
{
    if (const auto restart = m_restartTasks.find(groupID); restart != m_restartTasks.end()) {
        QTimer *timer = restart->second;
        m_restartTasks.erase(restart);
        timer->stop();
        timer->deleteLater();
    }
    m_groupRevisions.erase(groupID);
    stopConnector(groupID);
    const auto found = m_sharingGroups.find(groupID);
    if (found == m_sharingGroups.end()) {
        return;
    }
    const SharingGroup group = found->second;
    m_sharingGroups.erase(found);
    if (const auto reservation = m_namedReservations.find(group.tunnelID);
        reservation != m_namedReservations.end() && reservation->second == groupID) {
        m_namedReservations.erase(reservation);
    }
    for (const GroupOrigin &origin : group.origins) {
        m_groupBySession.erase(origin.sessionID);
        m_discoveredURLs.erase(origin.sessionID);
        markStopped(origin.sessionID);
    }
}

void TunnelManager::removeGroupRoute(QUuid sessionID, QUuid groupID)
{
    SharingGroup &group = m_sharingGroups.at(groupID);
    if (group.tokenFile) {
        stopGroup(groupID);
        return;
    }
    std::erase_if(group.origins,
                  [&sessionID](const GroupOrigin &origin) { return origin.sessionID == sessionID; });
    m_groupBySession.erase(sessionID);
    m_discoveredURLs.erase(sessionID);
    markStopped(sessionID);
    stopConnector(groupID);
    if (group.origins.empty()) {
        stopGroup(groupID);
        return;
    }
    const QUuid revision = QUuid::createUuid();
    m_groupRevisions[groupID] = revision;
    updateConnectorState(groupID, TunnelState::starting());
    scheduleRelaunch(groupID, revision);
}

void TunnelManager::scheduleRelaunch(const QUuid &groupID, const QUuid &revision)
{
    if (const auto earlier = m_restartTasks.find(groupID); earlier != m_restartTasks.end()) {
        earlier->second->stop();
        earlier->second->deleteLater();
        m_restartTasks.erase(earlier);
    }
    // The replacement starts only once the old connector's process tree has exited: until then
    // both would hold the tunnel's connections.
    auto *timer = new QTimer(this);
    timer->setInterval(pendingStopPoll);
    m_restartTasks[groupID] = timer;
    connect(timer, &QTimer::timeout, this, [this, timer, groupID, revision] {
        if (SiteOwnedProcess::hasPendingStops()) {
            return;
        }
        timer->stop();
        const auto current = m_groupRevisions.find(groupID);
        if (current == m_groupRevisions.end() || current->second != revision) {
            return;
        }
        m_restartTasks.erase(groupID);
        timer->deleteLater();
        const auto group = m_sharingGroups.find(groupID);
        if (group == m_sharingGroups.end()) {
            return;
        }
        try {
            const SharingGroup copy = group->second;
            launchGroup(copy);
        } catch (const std::exception &error) {
            fail(groupID, describeError(error));
        }
    });
    timer->start();
}

} // namespace kiv
