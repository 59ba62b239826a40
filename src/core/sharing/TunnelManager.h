#pragma once

#include <chrono>
#include <cstdint>
#include <exception>
#include <map>
#include <optional>
#include <set>
#include <vector>

#include <QObject>
#include <QString>
#include <QUuid>
#include <qcoro/qcorotask.h>

#include "core/foundation/CancellationToken.h"
#include "core/foundation/DataRoot.h"
#include "core/foundation/EnvironmentMap.h"
#include "core/sharing/CloudflareDomainDiscovery.h"
#include "core/sharing/TunnelRoute.h"
#include "core/sharing/TunnelSession.h"
#include "core/sites/Site.h"

class QTimer;

namespace kiv {

class SiteOwnedProcess;
class TunnelReadinessMonitor;
struct ProcessResult;

/// The one owner of site sharing: the sharing sessions of this run, the saved tunnels of the
/// user's tunnel-service account, the account state and the running tunnel-client processes
/// (connectors). The only writer of `cloudflare/` and `logs/tunnels/` under the data root.
/// Main thread only; every change of published state emits `changed()`.
///
/// Secrets (the account certificate, credentials, connector tokens) stay in owner-only files and
/// reach the client only by path; the client never sees a variable whose name begins "TUNNEL_".
class TunnelManager final : public QObject
{
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(TunnelManager)
public:
    /// A site and the public hostname it is published under.
    struct RouteOrigin
    {
        Site site;
        QString hostname;
    };

    /// `cloudflaredExecutable` replaces the lookup of the client by name. Never fails: saved
    /// lists that cannot be read are preserved and reported in `lastError`.
    TunnelManager(DataRoot root, std::optional<QString> cloudflaredExecutable = std::nullopt,
                  CloudflareDomainDiscovery domainDiscovery = CloudflareDomainDiscovery(),
                  QObject *parent = nullptr);
    /// Stops nothing: the owner calls `cancelAndWait()` first.
    ~TunnelManager() override;

    /// Every session of this run, newest first; sessions are never removed.
    const std::vector<TunnelSession> &tunnels() const { return m_tunnels; }
    const std::vector<NamedTunnel> &namedTunnels() const { return m_namedTunnels; }
    const std::vector<RemoteTunnel> &remoteTunnels() const { return m_remoteTunnels; }
    bool isAuthenticating() const { return m_isAuthenticating; }
    bool accountConnected() const { return m_accountConnected; }
    const std::vector<CloudflareDomain> &authorizedDomains() const { return m_authorizedDomains; }
    bool isLoadingDomains() const { return m_isLoadingDomains; }
    const std::optional<QString> &domainDiscoveryError() const { return m_domainDiscoveryError; }
    const std::optional<QString> &lastError() const { return m_lastError; }
    bool namedConfigurationDamaged() const { return m_namedConfigurationDamaged; }
    bool remoteConfigurationDamaged() const { return m_remoteConfigurationDamaged; }

    const DataRoot &root() const { return m_root; }
    /// `<root>/cloudflare/cert.pem`, the account certificate.
    QString certificatePath() const;
    /// The client can be run.
    bool isInstalled() const;
    /// Sessions that are running now.
    int activeCount() const;

    /// How long a connector may take to connect before it is failed, and how often its readiness
    /// address is asked. Tests shorten them.
    std::chrono::milliseconds connectionDeadline = std::chrono::seconds(60);
    std::chrono::milliseconds readinessInterval = std::chrono::seconds(2);

    /// Shares one running site at a random public address. Gives the new session (starting), or
    /// the site's session that already starts or runs. `cancel` ends a start waiting at its
    /// origin check.
    QCoro::Task<TunnelSession> startQuick(Site site, CancellationToken cancel = {});
    /// Runs a saved named tunnel for the routes; one session per route, in route order.
    QCoro::Task<std::vector<TunnelSession>> startNamed(std::vector<RouteOrigin> routes, QString tunnelID,
                                                       QString credentialsFile,
                                                       CancellationToken cancel = {});
    /// Runs a saved dashboard-managed connector, once the user has accepted its remote routing.
    QCoro::Task<std::vector<TunnelSession>> startRemote(RemoteTunnel tunnel, std::vector<Site> sites,
                                                        bool acceptDashboardConfiguration,
                                                        CancellationToken cancel = {});

    /// Stops one session (a group route leaves its group). Unknown identifiers are ignored.
    void stop(const QUuid &sessionID);
    /// Stops the site's starting and running sessions and cancels its start in progress.
    void stopSite(const QUuid &siteID);
    /// Stops every session and cancels every start.
    void stopAll();
    /// Stops everything, cancels the account commands and returns once they ended and no process
    /// stop of the app is pending.
    QCoro::Task<> cancelAndWait();

    /// Connects the tunnel-service account through the client's browser authorization.
    QCoro::Task<> login(CancellationToken cancel = {});
    /// Creates a named tunnel in the account and saves it.
    QCoro::Task<NamedTunnel> createNamed(QString name, CancellationToken cancel = {});
    /// Saves an existing named tunnel from a copy of its credentials file.
    NamedTunnel importNamed(const QString &name, const QString &credentialsFile);
    /// Replaces a saved named tunnel's routes.
    void saveRoutes(const QString &tunnelID, const std::vector<TunnelRoute> &routes);
    /// Creates the account's DNS route of `hostname` to the named tunnel.
    QCoro::Task<> routeDNS(QString hostname, QString tunnelID, CancellationToken cancel = {});
    /// Publishes a saved named tunnel under `routes`: saves them before anything is published,
    /// creates their DNS records in order when `createDNS` (the records made stay when a later one
    /// fails), then runs the tunnel for `origins`, the routes' sites.
    QCoro::Task<std::vector<TunnelSession>> publishNamed(NamedTunnel tunnel, std::vector<TunnelRoute> routes,
                                                         std::vector<RouteOrigin> origins, bool createDNS,
                                                         CancellationToken cancel = {});
    /// Saves a dashboard-managed connector from its token.
    RemoteTunnel importToken(const QString &name, const QString &token,
                             const std::vector<TunnelRoute> &routes);
    /// Forgets a saved connector and deletes its token file.
    void removeRemote(const QString &id);

    /// Looks up the account's authorized domain and publishes it.
    QCoro::Task<std::vector<CloudflareDomain>> refreshAuthorizedDomains(CancellationToken cancel = {});

Q_SIGNALS:
    void changed();
    /// A session failed with `message` (also its state's error); sent after `changed`.
    void sessionFailed(const QString &siteName, const QString &message);
    /// An account command ended (cancelAndWait waits for them).
    void accountCommandEnded();
    /// The running domain lookup ended (joined lookups wait for it).
    void domainLookupEnded();

private:
    struct GroupOrigin
    {
        Site site;
        QString hostname;
        QUuid sessionID;
    };
    struct SharingGroup
    {
        QUuid id;
        QString tunnelID;
        std::optional<QString> credentialsFile;
        std::optional<QString> tokenFile;
        std::vector<GroupOrigin> origins;
    };

    QString cloudflared() const;
    QString cloudflareFolder() const;
    void loadSavedTunnels();
    void setLastError(std::optional<QString> error);
    TunnelSession *session(const QUuid &id);
    std::set<QString> inheritedTunnelEnvironmentKeys() const;

    // connectors
    void launch(const QString &binary, const QStringList &arguments, const TunnelSession &session,
                const QString &directory);
    void handleOutput(const QUuid &connector, SiteOwnedProcess *process, const TunnelSession &session,
                      const QString &chunk);
    void monitorReadiness(const QUuid &connector, const QUrl &url);
    void readinessAnswered(const QUuid &connector, bool ready);
    void updateConnectorState(const QUuid &connector, const TunnelState &state);
    void fail(const QUuid &connector, const QString &message);
    void stopConnector(const QUuid &connector);
    std::vector<QUuid> sessionIDs(const QUuid &connector) const;
    bool allSessionsHaveAddresses(const QUuid &connector) const;
    QCoro::Task<> ensureOrigin(Site site);
    void markStopped(const QUuid &sessionID);
    QString newLogPath(const QUuid &id) const;

    // groups
    QCoro::Task<std::vector<TunnelSession>> startGroup(std::vector<RouteOrigin> routes, QString tunnelID,
                                                       std::optional<QString> credentialsFile,
                                                       std::optional<QString> tokenFile,
                                                       CancellationToken cancel);
    /// Throws unless the routes are 1 to 100 distinct valid hostnames and neither the tunnel, a
    /// hostname nor a site is taken by another start or an active session.
    void requireGroupFree(const std::vector<RouteOrigin> &routes, const QString &tunnelID) const;
    /// Holds the tunnel, the sites and the hostnames for one start, named by `token`.
    void reserveGroup(const std::vector<RouteOrigin> &routes, const QString &key, const QUuid &token);
    void releaseGroup(const std::vector<RouteOrigin> &routes, const QString &key, const QUuid &token);
    /// A starting session per route, in the route's order, sharing one log.
    std::vector<TunnelSession> addGroupSessions(const std::vector<RouteOrigin> &routes, bool remote);
    /// Records the group of `sessions` (one per route), each addressed by its hostname.
    SharingGroup addGroup(const std::vector<RouteOrigin> &routes, const std::vector<TunnelSession> &sessions,
                          const QString &key, std::optional<QString> credentialsFile,
                          std::optional<QString> tokenFile);
    void launchGroup(const SharingGroup &group);
    // By value: callers pass keys that live in the maps these two erase from.
    void stopGroup(QUuid groupID);
    void removeGroupRoute(QUuid sessionID, QUuid groupID);
    void scheduleRelaunch(const QUuid &groupID, const QUuid &revision);

    // account
    QCoro::Task<ProcessResult> runAccountCommand(QString executable, QStringList arguments,
                                                 std::optional<QString> directory, EnvironmentMap environment,
                                                 double timeout, CancellationToken cancel);
    void saveNamed();
    void saveRemote();
    static void validateRoutes(const std::vector<TunnelRoute> &routes);

    // domains
    /// The running domain lookup: its shared outcome and the fingerprint it was started for.
    struct DomainLookup;
    void publishCachedDomain();
    void setAuthorizedDomains(std::vector<CloudflareDomain> domains);
    QString domainCachePath() const;
    /// The connected account's certificate; an unreadable one clears the domains and becomes
    /// the discovery error before it is thrown.
    CloudflareAccountCertificate readAccountCertificate();
    /// The fingerprint of the certificate connected now, if one can be read.
    std::optional<QString> currentFingerprint() const;
    /// Waits for the lookup already running for the same certificate and returns its domain.
    QCoro::Task<std::vector<CloudflareDomain>> joinDomainLookup(std::shared_ptr<DomainLookup> running,
                                                                CancellationToken cancel);
    /// A lookup that ended in `failure`: the domains and their cache go when the account refused
    /// or changed meanwhile; a failure other than cancellation becomes the discovery error.
    void recordDomainLookupFailure(const DomainLookup &lookup, const std::exception_ptr &failure);

    DataRoot m_root;
    std::optional<QString> m_executableOverride;
    CloudflareDomainDiscovery m_domainDiscovery;

    std::vector<TunnelSession> m_tunnels;
    std::vector<NamedTunnel> m_namedTunnels;
    std::vector<RemoteTunnel> m_remoteTunnels;
    bool m_isAuthenticating = false;
    bool m_accountConnected = false;
    std::vector<CloudflareDomain> m_authorizedDomains;
    bool m_isLoadingDomains = false;
    std::optional<QString> m_domainDiscoveryError;
    std::optional<QString> m_lastError;
    bool m_namedConfigurationDamaged = false;
    bool m_remoteConfigurationDamaged = false;

    std::map<QUuid, SiteOwnedProcess *> m_processes;
    std::map<QUuid, CancellationToken> m_operations;
    std::map<QUuid, QUrl> m_discoveredURLs;
    std::map<QUuid, TunnelReadinessMonitor *> m_healthTasks;
    std::set<QUuid> m_connectedSessions;
    std::map<QUuid, QUuid> m_startingSites;
    std::map<QString, QUuid> m_namedReservations;
    std::map<QString, QUuid> m_pendingHostnames;
    std::map<QUuid, SharingGroup> m_sharingGroups;
    std::map<QUuid, QUuid> m_groupBySession;
    std::map<QUuid, QTimer *> m_restartTasks;
    std::map<QUuid, QUuid> m_groupRevisions;

    std::shared_ptr<DomainLookup> m_domainLookup;
};

} // namespace kiv
