#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <vector>

#include <QObject>
#include <QSet>
#include <QString>
#include <QStringList>
#include <QUrl>
#include <QUuid>

#include <qcoro/qcorotask.h>

#include "core/foundation/CancellationToken.h"
#include "core/foundation/DataRoot.h"
#include "core/routing/LocalDNSServer.h"
#include "core/routing/LocalHelperSetup.h"
#include "core/routing/LocalRoutingPorts.h"
#include "core/routing/LocalRoutingStatus.h"
#include "core/sites/Site.h"

namespace kiv {

class PendingCleanups;
class SiteOwnedProcess;

/// The one owner of local `.test` routing in a running app: the shared gateway (caddy) that routes
/// HTTP and HTTPS by host name to the running sites' own ports, and the DNS server that answers
/// for every site name. The app model starts routing, tells the manager after every change of the
/// sites (`update`, or `followSites` to have changes coalesced) and stops it when it quits.
///
/// Main thread only. Published state is read through the getters; `changed()` follows every
/// change of it and nothing else. Starts and updates never overlap (`isBusy`); a stop or a newer
/// start renews the generation, and work begun under an older one ends with a CancellationError.
class LocalRoutingManager final : public QObject
{
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(LocalRoutingManager)

public:
    /// Whether the gateway on 127.0.0.1:`port` answers the current run's health route.
    using HealthProbe = std::function<QCoro::Task<bool>(std::int64_t port, QString token)>;
    /// Makes `<root>/routing/certificate.pem` and `key.pem` cover exactly `hosts`, or throws.
    /// Before it replaces those files it asks `isCurrent`, and gives up with a CancellationError
    /// when the routing run that asked is over.
    using CertificatePreparer = std::function<QCoro::Task<>(
        std::set<QString> hosts, std::function<bool()> isCurrent, CancellationToken cancel)>;

    /// The routing helper's two registrations and where the machine is inspected for it.
    struct Helper
    {
        LocalHelperService standard;
        LocalHelperService handover;
        LocalHelperInspection inspection;
        /// Empty: a cancellable pause.
        LocalHelperRegistration::Sleep sleep;
    };

    struct Context
    {
        DataRoot root;
        LocalRoutingPorts ports = LocalRoutingPorts::standard();
        /// Finds an outside program by name; empty: `KIVPaths::executable`.
        std::function<std::optional<QString>(const QString &name)> findExecutable;
        /// Empty: the HTTP request of `GatewayHealthProbe`.
        HealthProbe healthProbe;
        /// Empty: HTTPS sites with a generated certificate cannot be routed.
        CertificatePreparer prepareCertificate;
        /// Absent: no system status is published and the helper operations are refused.
        std::optional<Helper> helper;
        /// Clean-ups of PHP workers that a stop waits for besides the owned processes; may be null.
        /// Not owned; must outlive the manager.
        PendingCleanups *phpCleanups = nullptr;
    };

    /// What the local-domain status check found, as published here.
    using SystemStatus = LocalRoutingStatus;

    /// Starts nothing and touches no file.
    explicit LocalRoutingManager(Context context, QObject *parent = nullptr);
    ~LocalRoutingManager() override;

    const DataRoot &root() const { return m_context.root; }
    const LocalRoutingPorts &ports() const { return m_context.ports; }

    /// The gateway runs and answered its health route.
    bool isRunning() const { return m_isRunning; }
    /// A start or an update is working.
    bool isBusy() const { return m_isBusy; }
    const SystemStatus &systemStatus() const { return m_systemStatus; }
    bool isSystemReady() const { return m_systemStatus.isSystemReady; }
    /// The last routing failure; cleared when a start begins and when an update succeeds.
    const std::optional<QString> &lastError() const { return m_lastError; }

    /// Called after an unexpected gateway exit was recorded, with the exit status.
    void setOnUnexpectedExit(std::function<void(std::int32_t status)> onUnexpectedExit);
    /// Publishes what the status check found.
    void setSystemStatus(const SystemStatus &status);
    /// The names the gateway certificate in force was made for by this manager; empty until the
    /// first certificate of its life.
    const std::set<QString> &certificateHosts() const { return m_certificateHosts; }

    /// The name the gateway routes the site under: as recorded by the last document, else the
    /// site's own preferred name.
    QString preferredHostname(const Site &site) const;
    /// "https://name" or "http://name" by the site's HTTPS switch; none while local domains do
    /// not work end to end.
    std::optional<QUrl> displayURL(const Site &site) const;
    /// `<root>/routing/gateway.log`.
    QString logPath() const;
    /// "unix/" + the admin socket: in the private admin folder while routing runs, else in the
    /// routing folder.
    QString adminAddress() const;
    /// The DNS name whose answer shows the DNS server of this run: the token in lower case +
    /// ".kiv.test".
    QString healthName() const;

    /// Starts the gateway and the DNS server for these sites and returns once the gateway
    /// answered its health route; when routing already runs, the same as `update`.
    QCoro::Task<> start(std::vector<Site> sites, std::set<QUuid> runningIDs, CancellationToken cancel = {});
    /// Hands a new document for these sites to the running gateway without restarting it and
    /// gives the DNS server the new names. Returns at once while routing is off. On failure the
    /// gateway keeps the document it had.
    QCoro::Task<> update(std::vector<Site> sites, std::set<QUuid> runningIDs, CancellationToken cancel = {});
    /// Stops the gateway and the DNS server and waits until their processes are gone. Never fails.
    QCoro::Task<> stop();

    /// Brings routing in line with the newest site list without waiting: an update while routing
    /// runs, a new start when it was started and has not been stopped since (after the gateway
    /// exited on its own, or a start failed). Requests that arrive while one is worked on are
    /// merged into one more. Failures land in `lastError`.
    void followSites(std::vector<Site> sites, std::set<QUuid> runningIDs);

    /// The gateway's process id while one runs.
    std::optional<std::int32_t> gatewayProcessId() const;

    /// Whether `probe` of the current run answers for `port`: the health check of a start.
    QCoro::Task<bool> probe(std::int64_t port);

    /// Reads the helper's registration and the machine again and publishes the outcome, with
    /// `isSystemReady` only after the gateway and the DNS server answered through the helper's
    /// ports. Of overlapping refreshes the last one started decides; a refresh overtaken by a
    /// start or stop of routing publishes nothing. Never throws.
    QCoro::Task<> refreshSystemStatus();

    /// Registers the routing helper, the hand-over definition with `replacingRecognizedResolver`.
    QCoro::Task<> registerHelper(bool replacingRecognizedResolver, CancellationToken cancel = {});
    /// Removes the helper's registration and waits until it has taken its resolver away.
    QCoro::Task<> unregisterHelper(CancellationToken cancel = {});
    /// Unregisters and registers the helper again; a call while one runs returns at once.
    QCoro::Task<> repairHelper(CancellationToken cancel = {});
    /// Takes the user to the approval of the helper: the administrator's approval of enabling its
    /// registration (registering it first when there is none), then the status is read anew.
    QCoro::Task<> openApprovalSettings(CancellationToken cancel = {});
    /// Once in the manager's life: repairs an enabled registration whose program can no longer
    /// start while local domains do not work; a failure lands in `lastError`. `runningInApp` is
    /// false in the command-line tool, which never repairs. True when a repair was made.
    QCoro::Task<bool> repairFailedHelperRegistrationIfNeeded(bool runningInApp,
                                                             CancellationToken cancel = {});
    bool isHelperRepairInProgress() const;
    bool isHelperStartupInProgress() const { return m_helperStartupInProgress; }

Q_SIGNALS:
    void changed();

private:
    struct SiteList
    {
        std::vector<Site> sites;
        std::set<QUuid> runningIDs;
    };

    QCoro::Task<> waitUntilIdle(CancellationToken cancel);
    void checkpoint(const QUuid &generation, const CancellationToken &cancel) const;
    QCoro::Task<> startRouting(std::vector<Site> sites, std::set<QUuid> runningIDs, QUuid generation,
                               CancellationToken cancel);
    QCoro::Task<> updateRouting(std::vector<Site> sites, std::set<QUuid> runningIDs, QUuid generation,
                                CancellationToken cancel);
    QCoro::Task<> awaitReadiness(std::shared_ptr<SiteOwnedProcess> process, QUuid generation,
                                 CancellationToken cancel);
    QCoro::Task<QByteArray> configuration(std::vector<Site> sites, std::set<QUuid> runningIDs,
                                          QUuid generation, CancellationToken cancel);
    QCoro::Task<> runFollowedUpdates();
    QCoro::Task<> stopRouting();

    void makeAdminDirectory();
    void launchGateway(const QString &caddy);
    void gatewayExited(const std::weak_ptr<SiteOwnedProcess> &process, std::int32_t status);
    void requireGatewayStillRunning(const std::shared_ptr<SiteOwnedProcess> &process) const;
    QString findExecutable(const QString &name) const;
    LocalHelperSetup &helperSetup();
    QCoro::Task<> publishSystemStatus();
    QSet<QString> dnsHosts() const;
    /// A mark of the certificate files the document loads, which changes whenever one is rewritten.
    QString certificateStamp(const std::vector<Site> &sites, const std::set<QUuid> &runningIDs) const;

    void setRunning(bool running);
    void setBusy(bool busy);
    void setLastError(std::optional<QString> error);
    void setSystemReady(bool ready);

    Context m_context;
    LocalDNSServer m_dns;

    bool m_isRunning = false;
    bool m_isBusy = false;
    SystemStatus m_systemStatus;
    std::optional<QString> m_lastError;
    std::function<void(std::int32_t)> m_onUnexpectedExit;

    std::shared_ptr<SiteOwnedProcess> m_gateway;
    QUuid m_generation = QUuid::createUuid();
    std::map<QUuid, QString> m_routeNames;
    std::set<QString> m_dnsNames;
    QString m_healthToken;
    std::optional<QString> m_adminDirectory;
    /// `certificateStamp` of the files the running gateway loaded.
    QString m_loadedCertificateStamp;
    std::set<QString> m_certificateHosts;

    /// Present with `Context::helper`.
    std::unique_ptr<LocalHelperSetup> m_helperSetup;
    /// The latest status refresh; an older one drops its result.
    QUuid m_systemStatusRevision = QUuid::createUuid();
    bool m_helperStartupInProgress = false;
    /// Cancelled when the manager goes: a status refresh nobody awaits (a page that was shown)
    /// must end there rather than resume its status reads into the destroyed helper set-up.
    CancellationToken m_lifetime;

    /// Routing was started and not stopped since: followed site changes start it again.
    bool m_isWanted = false;
    std::optional<SiteList> m_followedSites;
    bool m_isFollowing = false;
    /// The running (or finished) work of `followSites`; replaced only once it has finished.
    std::optional<QCoro::Task<>> m_following;
};

} // namespace kiv
