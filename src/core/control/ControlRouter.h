#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <vector>

#include <QObject>
#include <QPointer>
#include <QString>
#include <qcoro/qcorotask.h>

#include "controlwire/ControlMessages.h"
#include "core/control/PHPUpdateCommand.h"
#include "core/control/PHPUpdatePlan.h"
#include "core/control/PHPUpdateSelection.h"
#include "core/foundation/CancellationToken.h"
#include "core/packages/php/PrebuiltPHPLocalBundle.h"
#include "core/projects/ProjectTask.h"
#include "core/projects/ProjectTaskKind.h"
#include "core/software/RuntimeRelease.h"

namespace kiv {

class InspectorCapture;
class ProjectTaskManager;
class RuntimeManager;
class RuntimeSiteWorkflow;
class ServiceManager;
class SiteManager;
class TunnelManager;
struct ServiceInstance;
struct Site;

/// Executes the commands that arrive over the control channel on the main thread: checks the
/// guards, finds the site or service a command names, calls the managers and answers every
/// request with exactly one reply. A failing command is a reply with `ok` false, never an error.
class ControlRouter final : public QObject
{
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(ControlRouter)
public:
    /// The managers and the workflow are not owned; the app model outlives its router. Default
    /// changes and removals of runtimes go through `runtimeWorkflow`, so running sites follow them.
    /// Without a project task manager the task words are refused. Without an event receiver the
    /// capture words use one of the router's own over the sites' data root, made at the first
    /// capture word.
    ControlRouter(SiteManager *sites, RuntimeManager *runtimes, ServiceManager *services,
                  ProjectTaskManager *projectTasks, RuntimeSiteWorkflow *runtimeWorkflow,
                  InspectorCapture *inspector = nullptr, QObject *parent = nullptr);
    ~ControlRouter() override;

    /// The URL replies report for a site; absent: the site's own loopback URL.
    std::function<QString(const Site &)> urlProvider;
    /// Called by `siteDidStop` once the router's own clean-up is done.
    std::function<void(const Site &)> onSiteStopped;
    /// Awaited by "sites.start" once the site runs, before the reply.
    std::function<QCoro::Task<>(Site)> onSiteStarted;

    /// The tunnel manager the sharing words use; not owned. Without one the router makes its own
    /// over the sites' data root at the first sharing word.
    void setTunnelManager(TunnelManager *tunnels);

    /// A site is being stopped or removed: its task starts still preparing are dropped and its
    /// project tasks stopped. Never throws.
    void siteDidStop(const Site &site);
    /// The PHP releases update plans choose from, in catalogue order. By default a fresh fetch of
    /// the signed PHP catalogue from the runtime manager's package source on every call; the host
    /// may supply releases instead.
    std::function<QCoro::Task<std::vector<RuntimeRelease>>()> phpUpdateCatalog;
    /// Installs the release "runtimes.install" chose and returns once it has ended, throwing its
    /// failure. The host's download queue goes here, so that an install of a release already under
    /// way joins it and waits for its outcome, and a busy runtime manager is waited for. Absent:
    /// the workflow installs at once and a busy manager is refused.
    std::function<QCoro::Task<>(RuntimeRelease release, CancellationToken cancel)> installRelease;

    /// Sends a note to the client while its request runs (see ControlServer::Notes).
    using Notes = std::function<void(const QString &)>;

    /// Runs one request; never throws. What the request waits for on the way is said in `notes`.
    QCoro::Task<front::ControlResponse> handle(front::ControlRequest request, CancellationToken cancel = {},
                                               Notes notes = {});

    /// Starts `kind` in `site`'s project as "tasks.start" does, with its refusals: a start of the
    /// same task already under way, a site whose record changed while the runtimes were prepared,
    /// a `port` in use (Reverb and the front-end server only use it). A running task is returned
    /// as it is. Throws KIVError with one sentence, or CancellationError.
    QCoro::Task<ProjectTask> startTask(Site site, ProjectTaskKind kind, int port,
                                       CancellationToken cancel = {});

    /// The non-empty value of a required argument. Throws KIVError "Missing argument: key.".
    static QString required(const QString &key, const front::ControlRequest &request);
    /// The one site the "site" argument names by identifier, name or stored path.
    Site site(const front::ControlRequest &request) const;
    /// The one service instance the "service" argument names by identifier or name.
    ServiceInstance service(const front::ControlRequest &request) const;
    /// The last 100,000 bytes of a log as text, or "No log output yet." when it cannot be read.
    static QString boundedLog(const QString &path);
    QString localURL(const Site &site) const;
    /// The manifest file "sites.export" and "sites.import" use: the "file" argument when the
    /// request has one (a relative path taken from the current folder), else the manifest file of
    /// the site's project folder.
    static QString manifestPath(const front::ControlRequest &request, const Site &site);
    /// A successful reply; an empty message reads "No items yet.".
    static front::ControlResponse response(const front::ControlRequest &request, const QString &message,
                                           std::optional<front::ControlValue> data = std::nullopt);

private:
    /// A reviewed plan and what it chose.
    struct PlannedPHPUpdate
    {
        PHPUpdatePlan plan;
        PHPUpdateSelection selection;
    };

    /// Clears `m_pendingPHPUpdate` on every way out of a PHP update request.
    class PendingPHPUpdate
    {
    public:
        explicit PendingPHPUpdate(ControlRouter *router);
        ~PendingPHPUpdate();
        PendingPHPUpdate(const PendingPHPUpdate &) = delete;
        PendingPHPUpdate &operator=(const PendingPHPUpdate &) = delete;

    private:
        QPointer<ControlRouter> m_router;
    };

    /// The task of the handler that answers the request's word; throws the refusal of a word that
    /// no handler answers before any handler sees the request.
    QCoro::Task<front::ControlResponse> dispatch(front::ControlRequest request, CancellationToken cancel,
                                                 Notes notes);
    QCoro::Task<front::ControlResponse> handleSites(front::ControlRequest request, CancellationToken cancel);
    QCoro::Task<front::ControlResponse> startSite(front::ControlRequest request, CancellationToken cancel);
    QCoro::Task<front::ControlResponse> pinSiteRuntime(front::ControlRequest request,
                                                       CancellationToken cancel);
    front::ControlResponse exportManifest(const front::ControlRequest &request) const;
    QCoro::Task<front::ControlResponse> importManifest(front::ControlRequest request);
    QCoro::Task<front::ControlResponse> handleRuntimes(front::ControlRequest request,
                                                       CancellationToken cancel);
    QCoro::Task<front::ControlResponse> installRuntime(front::ControlRequest request,
                                                       CancellationToken cancel);
    QCoro::Task<front::ControlResponse> handleServices(front::ControlRequest request,
                                                       CancellationToken cancel, Notes notes);
    /// Throws the shutting-down refusal when the router or its service manager went away during an
    /// await.
    void requireServicesAfterAwait(const QPointer<ControlRouter> &self) const;
    QCoro::Task<front::ControlResponse> listServices(front::ControlRequest request);
    front::ControlResponse addService(const front::ControlRequest &request);
    QCoro::Task<front::ControlResponse> installService(front::ControlRequest request,
                                                       CancellationToken cancel);
    front::ControlResponse setServiceAutoStart(const front::ControlRequest &request);
    /// "services.start", "services.stop" and "services.restart"; what a start waits for is said
    /// in `notes`.
    QCoro::Task<front::ControlResponse> runService(front::ControlRequest request, ServiceInstance instance,
                                                   Notes notes);
    QCoro::Task<front::ControlResponse>
    retryServiceUpgrade(front::ControlRequest request, ServiceInstance instance, CancellationToken cancel);
    QCoro::Task<front::ControlResponse> handleTasks(front::ControlRequest request, CancellationToken cancel);
    QCoro::Task<front::ControlResponse> startTask(front::ControlRequest request, Site site,
                                                  ProjectTaskKind kind, CancellationToken cancel);
    QCoro::Task<front::ControlResponse> stopTask(front::ControlRequest request, Site site,
                                                 ProjectTaskKind kind);
    QCoro::Task<front::ControlResponse> handleCapture(front::ControlRequest request,
                                                      CancellationToken cancel);
    /// "capture.bridge": writes the receiver's PHP bridge to the "file" argument.
    front::ControlResponse saveBridge(const front::ControlRequest &request);
    InspectorCapture &inspector();
    /// "sharing.list", "sharing.start", "sharing.start-saved", "sharing.stop", "sharing.stop-site".
    QCoro::Task<front::ControlResponse> handleSharing(front::ControlRequest request,
                                                      CancellationToken cancel);
    /// "sharing.start-saved": starts the one saved tunnel the "tunnel" argument names.
    QCoro::Task<front::ControlResponse> startSavedTunnel(front::ControlRequest request,
                                                         CancellationToken cancel);
    TunnelManager &tunnels();
    front::ControlResponse listTasks(const front::ControlRequest &request) const;
    front::ControlResponse listSites(const front::ControlRequest &request) const;
    front::ControlResponse listRuntimes(const front::ControlRequest &request) const;
    void requireRuntimesIdle() const;

    /// "runtimes.php-update-plan" and "runtimes.php-update".
    QCoro::Task<front::ControlResponse> handlePHPUpdate(front::ControlRequest request,
                                                        CancellationToken cancel);
    QCoro::Task<front::ControlResponse> runPHPUpdate(front::ControlRequest request, PHPUpdateCommand command,
                                                     bool isApply, CancellationToken cancel);
    /// What updating one installed PHP would do, with the confirmation that binds it to this moment.
    /// Changes nothing.
    QCoro::Task<PlannedPHPUpdate> phpUpdatePlan(PHPUpdateCommand command,
                                                std::optional<PrebuiltPHPLocalBundle::Verified> local,
                                                CancellationToken cancel);
    /// The digest of the state a PHP update of `source` touches: the PHP installations (without a
    /// managed one at `ignoringPath`), the default's revision, every PHP site with its pin, run
    /// state and stop revision, and with `includeExecutableIdentity` the source executable's file
    /// number, size and modification time.
    QString phpUpdateStateDigest(const RuntimeInstallation &source,
                                 const std::optional<QString> &ignoringPath, bool includeExecutableIdentity);
    /// Installs the reviewed release through the runtime workflow, which refuses to activate it
    /// when the PHP state changed meanwhile; a local package comes from the cache alone.
    QCoro::Task<> installPlannedPHP(PHPUpdateSelection chosen,
                                    std::optional<PrebuiltPHPLocalBundle::Verified> local, QString root,
                                    CancellationToken cancel);
    /// Brings the plan's package into the package cache unless the cache already holds it.
    QCoro::Task<> preparePHPPackage(RuntimeRelease release, QString packageID,
                                    PrebuiltPHPDownload::Configuration configuration,
                                    std::optional<NetworkSessionConfiguration> session, QString root,
                                    CancellationToken cancel);
    QCoro::Task<std::vector<RuntimeRelease>> productionPHPCatalog();
    /// The runtime manager's install of a verified local PHP package, failing with its last error
    /// or its cancellation.
    QCoro::Task<> installLocalPHP(RuntimeRelease release, PrebuiltPHPDownload::LocalSelection selection,
                                  CancellationToken cancel);

    QPointer<SiteManager> m_sites;
    QPointer<RuntimeManager> m_runtimes;
    QPointer<ServiceManager> m_services;
    QPointer<RuntimeSiteWorkflow> m_runtimeWorkflow;
    QPointer<ProjectTaskManager> m_projectTasks;
    QPointer<InspectorCapture> m_inspector;
    std::unique_ptr<InspectorCapture> m_ownInspector;
    QPointer<TunnelManager> m_tunnels;
    std::unique_ptr<TunnelManager> m_ownTunnels;
    /// Task starts between their bookkeeping and their end: start key -> the attempt's token.
    std::map<QString, QUuid> m_pendingTaskStarts;
    /// A PHP update request (plan or apply) is being handled; admits one at a time.
    bool m_pendingPHPUpdate = false;
};

} // namespace kiv
