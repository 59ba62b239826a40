// Start, update and stop of local routing: the gateway process, its document and the DNS server.

#include "core/routing/LocalRoutingManager.h"

#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <utility>

#include <QDir>
#include <QFile>
#include <QLoggingCategory>
#include <QPointer>

#include <qcoro/qcorotimer.h>

#include "core/foundation/CancellationError.h"
#include "core/foundation/FileCommit.h"
#include "core/foundation/FolderRemoval.h"
#include "core/foundation/KIVError.h"
#include "core/foundation/KIVPaths.h"
#include "core/foundation/WorkspaceCoexistence.h"
#include "core/routing/GatewayConfiguration.h"
#include "core/routing/GatewayProgram.h"
#include "core/routing/LocalRoutingPaths.h"
#include "core/serving/OwnedProcessRecord.h"
#include "core/serving/SiteLaunchSupport.h"
#include "core/serving/SiteOwnedProcess.h"
#include "core/serving/SitePort.h"

namespace kiv {

namespace {

Q_LOGGING_CATEGORY(routingLog, "kiv.routing")

constexpr auto idlePollInterval = std::chrono::milliseconds(20);
constexpr auto readinessInterval = std::chrono::milliseconds(50);
constexpr int readinessAttempts = 100;
constexpr qsizetype startFailureOutputTail = 2'000;

QString describe(const std::exception_ptr &error)
{
    try {
        std::rethrow_exception(error);
    } catch (const std::exception &exception) {
        return describeError(exception);
    } catch (...) {
        return QStringLiteral("An unexpected error occurred.");
    }
}

void removeFolder(const QString &path)
{
    removeFolderTree(path);
}

QCoro::Task<> sleep(std::chrono::milliseconds interval, const CancellationToken &cancel)
{
    co_await QCoro::sleepFor(interval);
    cancel.throwIfCancelled();
}

} // namespace

void LocalRoutingManager::checkpoint(const QUuid &generation, const CancellationToken &cancel) const
{
    WorkspaceCoexistence::require(m_context.root.path());
    cancel.throwIfCancelled();
    if (m_generation != generation) {
        throw CancellationError(); // a stop or a newer start owns routing now
    }
}

QCoro::Task<> LocalRoutingManager::waitUntilIdle(CancellationToken cancel)
{
    const QUuid generation = m_generation;
    while (m_isBusy) {
        co_await sleep(idlePollInterval, cancel);
        checkpoint(generation, cancel);
    }
    cancel.throwIfCancelled();
}

QCoro::Task<> LocalRoutingManager::start(std::vector<Site> sites, std::set<QUuid> runningIDs,
                                         CancellationToken cancel)
{
    WorkspaceCoexistence::require(m_context.root.path());
    co_await waitUntilIdle(cancel);
    if (m_isRunning) {
        co_await update(std::move(sites), std::move(runningIDs), std::move(cancel));
        co_return;
    }
    if (!m_context.ports.areDistinctUnprivileged()) {
        throw KIVError(QStringLiteral("Choose three distinct unprivileged routing ports."));
    }
    setBusy(true);
    m_isWanted = true;
    m_generation = QUuid::createUuid();
    const QUuid generation = m_generation;
    m_healthToken = LocalRoutingPaths::uuidText(QUuid::createUuid());
    setLastError(std::nullopt);

    std::exception_ptr failure;
    try {
        co_await startRouting(std::move(sites), std::move(runningIDs), generation, cancel);
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure && m_generation == generation) {
        setLastError(describe(failure));
        co_await stopRouting();
    }
    setBusy(false);
    if (failure) {
        std::rethrow_exception(failure);
    }
}

QCoro::Task<> LocalRoutingManager::startRouting(std::vector<Site> sites, std::set<QUuid> runningIDs,
                                                QUuid generation, CancellationToken cancel)
{
    const QString caddy = findExecutable(QStringLiteral("caddy"));
    if (caddy.isEmpty()) {
        throw KIVError(QStringLiteral("Install Caddy in Settings to enable local routing."));
    }
    // A gateway left running by a KIV that died holds the ports: it goes first.
    co_await OwnedProcessRecord::stopLeftovers(m_context.root.gatewayProcesses());
    checkpoint(generation, cancel);
    if (!SitePort::isAvailable(m_context.ports.http) || !SitePort::isAvailable(m_context.ports.https)) {
        throw KIVError(QStringLiteral(
            "A KIV gateway port is already occupied. The existing process was left untouched."));
    }
    KIVPaths::ensureDirectory(LocalRoutingPaths::folder(m_context.root));
    makeAdminDirectory();

    const QByteArray document = co_await configuration(sites, runningIDs, generation, cancel);
    const QString certificateStamp = this->certificateStamp(sites, runningIDs);
    const QString documentPath = LocalRoutingPaths::gatewayDocument(m_context.root);
    FileCommit::writeAtomically(documentPath, document, 0600);
    co_await GatewayProgram::validate(caddy, documentPath, cancel);

    checkpoint(generation, cancel);
    m_dns.start(m_context.ports.dns, dnsHosts());

    checkpoint(generation, cancel);
    launchGateway(caddy);
    const std::shared_ptr<SiteOwnedProcess> process = m_gateway;
    co_await awaitReadiness(process, generation, cancel);

    checkpoint(generation, cancel);
    requireGatewayStillRunning(process);
    m_loadedCertificateStamp = certificateStamp;
    setRunning(true);
    co_await refreshSystemStatus();
    checkpoint(generation, cancel);
    requireGatewayStillRunning(process);
}

void LocalRoutingManager::makeAdminDirectory()
{
    if (m_adminDirectory) {
        removeFolder(*m_adminDirectory); // left by a gateway that exited on its own
        m_adminDirectory.reset();
    }
    // A short path outside the data root: a socket path must fit in 108 bytes.
    QByteArray folder = QFile::encodeName(QDir::tempPath() + QStringLiteral("/kiv-routing-") +
                                          QString::number(::getuid()) + QStringLiteral("-XXXXXX"));
    if (::mkdtemp(folder.data()) == nullptr) {
        throw KIVError(QStringLiteral("Could not create KIV’s private routing control socket."));
    }
    m_adminDirectory = QFile::decodeName(folder);
}

QCoro::Task<> LocalRoutingManager::awaitReadiness(std::shared_ptr<SiteOwnedProcess> process, QUuid generation,
                                                  CancellationToken cancel)
{
    for (int attempt = 0; attempt < readinessAttempts; ++attempt) {
        checkpoint(generation, cancel);
        if (!process->isRunning()) {
            throw KIVError(QStringLiteral("KIV’s gateway could not start. ") +
                           process->output().right(startFailureOutputTail));
        }
        const bool answering = co_await probe(m_context.ports.http);
        if (answering) {
            co_return;
        }
        co_await sleep(readinessInterval, cancel);
    }
    throw KIVError(QStringLiteral("KIV’s gateway did not become ready."));
}

void LocalRoutingManager::requireGatewayStillRunning(const std::shared_ptr<SiteOwnedProcess> &process) const
{
    if (m_gateway != process || !process->isRunning()) {
        throw KIVError(QStringLiteral("KIV’s gateway exited during its readiness check."));
    }
}

QCoro::Task<> LocalRoutingManager::update(std::vector<Site> sites, std::set<QUuid> runningIDs,
                                          CancellationToken cancel)
{
    WorkspaceCoexistence::require(m_context.root.path());
    co_await waitUntilIdle(cancel);
    if (!m_isRunning) {
        co_return;
    }
    setBusy(true);
    const QUuid generation = m_generation;
    const std::map<QUuid, QString> keptRouteNames = m_routeNames;
    const std::set<QString> keptDNSNames = m_dnsNames;

    std::exception_ptr failure;
    try {
        co_await updateRouting(std::move(sites), std::move(runningIDs), generation, cancel);
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        m_routeNames = keptRouteNames;
        m_dnsNames = keptDNSNames;
        setLastError(describe(failure));
    } else {
        setLastError(std::nullopt);
    }
    setBusy(false);
    if (failure) {
        std::rethrow_exception(failure);
    }
}

QCoro::Task<> LocalRoutingManager::updateRouting(std::vector<Site> sites, std::set<QUuid> runningIDs,
                                                 QUuid generation, CancellationToken cancel)
{
    const QString caddy = findExecutable(QStringLiteral("caddy"));
    if (caddy.isEmpty()) {
        throw KIVError(QStringLiteral("Caddy could not be found."));
    }
    const QByteArray document = co_await configuration(sites, runningIDs, generation, cancel);
    const QString certificateStamp = this->certificateStamp(sites, runningIDs);
    const QString candidate = LocalRoutingPaths::candidateDocument(m_context.root, QUuid::createUuid());
    struct CandidateRemoval
    {
        QString path;
        ~CandidateRemoval() { QFile::remove(path); }
    } removal{candidate};
    FileCommit::writeAtomically(candidate, document, 0600);
    co_await GatewayProgram::validate(caddy, candidate, cancel);
    checkpoint(generation, cancel);
    const bool certificatesRewritten = certificateStamp != m_loadedCertificateStamp;
    // Once handed over, the document may already be in force when the reload ends: stopping the
    // reload, or failing for a cancellation that arrived meanwhile, would report a change the
    // gateway has made as not made. Its own 20-second limit still bounds it.
    co_await GatewayProgram::reload(caddy, adminAddress(), candidate, certificatesRewritten,
                                    CancellationToken());

    // The gateway runs the new document from here on, so it is the one recorded: the route and
    // DNS names stay new and the DNS server learns them, whatever happens meanwhile to the caller
    // or to routing. Reporting a failure now would leave new sites routed but unresolvable.
    m_loadedCertificateStamp = certificateStamp;
    m_dns.update(dnsHosts());
    const QString documentPath = LocalRoutingPaths::gatewayDocument(m_context.root);
    if (::rename(QFile::encodeName(candidate).constData(), QFile::encodeName(documentPath).constData()) !=
        0) {
        try {
            FileCommit::writeAtomically(documentPath, document, 0600);
        } catch (const std::exception &error) {
            qCWarning(routingLog) << "The gateway runs its new document, but" << documentPath
                                  << "could not record it:" << error.what();
        }
    }
}

QCoro::Task<> LocalRoutingManager::stop()
{
    m_isWanted = false;
    co_await stopRouting();
}

QCoro::Task<> LocalRoutingManager::stopRouting()
{
    const std::optional<QString> adminDirectory = std::exchange(m_adminDirectory, std::nullopt);
    m_generation = QUuid::createUuid();
    if (m_gateway) {
        // Stopped here, not when the last holder lets go: a start still checking readiness holds it.
        m_gateway->stop();
        m_gateway.reset();
    }
    m_dns.stop();
    setRunning(false);
    setSystemReady(false);
    if (m_context.phpCleanups != nullptr) {
        co_await SiteLaunchSupport::waitForProcessCleanup(m_context.phpCleanups);
    } else {
        co_await SiteOwnedProcess::waitForPendingStops();
    }
    if (adminDirectory) {
        removeFolder(*adminDirectory);
    }
}

QCoro::Task<QByteArray> LocalRoutingManager::configuration(std::vector<Site> sites,
                                                           std::set<QUuid> runningIDs, QUuid generation,
                                                           CancellationToken cancel)
{
    GatewayConfiguration::HostNames names = GatewayConfiguration::validatedHostNames(sites);
    m_routeNames = std::move(names.routeNames);
    m_dnsNames = std::move(names.dnsNames);

    std::set<QString> hosts = GatewayConfiguration::generatedCertificateHosts(sites, runningIDs);
    if (!hosts.empty()) {
        if (!m_context.prepareCertificate) {
            throw KIVError(QStringLiteral("Install mkcert in Settings to enable HTTPS routing."));
        }
        QPointer<LocalRoutingManager> self(this);
        std::function<bool()> isCurrent = [self, generation] {
            return self && self->m_generation == generation;
        };
        co_await m_context.prepareCertificate(hosts, std::move(isCurrent), cancel);
        m_certificateHosts = std::move(hosts);
    }
    const GatewayConfiguration::Settings settings{
        .root = m_context.root,
        .ports = m_context.ports,
        .healthToken = m_healthToken,
        .adminAddress = adminAddress(),
    };
    co_return GatewayConfiguration::document(sites, runningIDs, settings);
}

} // namespace kiv
