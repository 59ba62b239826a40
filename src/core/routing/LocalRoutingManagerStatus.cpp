// The local-domain system status and the routing helper's registration, as the routing manager
// publishes and drives them.

#include "core/routing/LocalRoutingManager.h"

#include <QPointer>

#include "core/foundation/KIVError.h"
#include "core/routing/LocalDNSMessage.h"
#include "core/serving/SiteOwnedProcess.h"

namespace kiv {

LocalHelperSetup &LocalRoutingManager::helperSetup()
{
    if (!m_helperSetup) {
        throw KIVError(QStringLiteral("KIV’s local-domain helper is not available in this program."));
    }
    return *m_helperSetup;
}

bool LocalRoutingManager::isHelperRepairInProgress() const
{
    return m_helperSetup && m_helperSetup->isRepairInProgress();
}

QCoro::Task<> LocalRoutingManager::registerHelper(bool replacingRecognizedResolver, CancellationToken cancel)
{
    co_await helperSetup().registerHelper(replacingRecognizedResolver, std::move(cancel));
}

QCoro::Task<> LocalRoutingManager::unregisterHelper(CancellationToken cancel)
{
    co_await helperSetup().unregisterHelper(std::move(cancel));
}

QCoro::Task<> LocalRoutingManager::repairHelper(CancellationToken cancel)
{
    co_await helperSetup().repairHelper(std::move(cancel));
}

QCoro::Task<> LocalRoutingManager::openApprovalSettings(CancellationToken cancel)
{
    co_await helperSetup().openApprovalSettings(std::move(cancel));
}

QCoro::Task<bool> LocalRoutingManager::repairFailedHelperRegistrationIfNeeded(bool runningInApp,
                                                                              CancellationToken cancel)
{
    if (!m_helperSetup) {
        co_return false;
    }
    co_return co_await m_helperSetup->repairFailedHelperRegistrationIfNeeded(runningInApp, std::move(cancel));
}

QCoro::Task<> LocalRoutingManager::refreshSystemStatus()
{
    if (!m_helperSetup) {
        co_return;
    }
    try {
        co_await publishSystemStatus();
    } catch (const std::exception &) {
        // A status read that failed (a systemctl that could not run) leaves the last published
        // status; the next refresh reads again.
    }
}

QCoro::Task<> LocalRoutingManager::publishSystemStatus()
{
    QPointer<LocalRoutingManager> self(this);
    const Helper &helper = *m_context.helper;
    const LocalHelperInspection inspection = helper.inspection;
    const bool helperBundled = helper.standard.isHelperBundled();
    const bool systemdRunning = helper.standard.isSystemdRunning();
    const QUuid generation = m_generation;
    const std::shared_ptr<SiteOwnedProcess> gateway = m_gateway;
    const QUuid revision = QUuid::createUuid();
    // Every status read ends with a CancellationError once the manager is gone, so that no frame
    // of the helper set-up resumes after its object.
    const CancellationToken lifetime = m_lifetime;
    m_systemStatusRevision = revision;
    // Overtaken by a start or stop of routing, a replaced gateway or a newer refresh: the newer
    // state decides, and this refresh's findings would only overwrite it.
    auto isCurrent = [self, generation, gateway, revision] {
        return self && self->m_generation == generation && self->m_gateway == gateway &&
               self->m_systemStatusRevision == revision;
    };

    const HelperServiceStatus status = co_await m_helperSetup->status(lifetime);
    if (!isCurrent()) {
        co_return;
    }
    const bool enabled = status == HelperServiceStatus::enabled;
    const LocalRoutingSystem::Snapshot snapshot =
        co_await LocalRoutingSystem::snapshot(enabled, inspection.resolverPath, inspection.resolverOwner,
                                              inspection.ports, inspection.resolverService);
    if (!isCurrent()) {
        co_return;
    }
    const HelperServiceStatus confirmed = co_await m_helperSetup->status(lifetime);
    if (confirmed != status || !isCurrent()) {
        co_return;
    }
    LocalRoutingStatus next =
        LocalRoutingStatus::fromSnapshot(status, snapshot, helperBundled, systemdRunning);
    // What the registration and the machine say is shown now; readiness only once the probes
    // below have answered.
    next.isSystemReady = m_systemStatus.isSystemReady;
    next.needsHelperRepair = m_systemStatus.needsHelperRepair;
    setSystemStatus(next);

    bool probesPassed = false;
    if (LocalRoutingStatus::needsEndToEndCheck(m_isRunning, status, snapshot)) {
        const QString healthHost = healthName();
        const bool http = co_await probe(inspection.ports.http);
        if (http && self) {
            probesPassed = co_await LocalDNSMessage::probe(healthHost, inspection.ports.dns);
        }
    }
    if (!isCurrent()) {
        co_return;
    }
    const bool stillEnabled = co_await m_helperSetup->status(lifetime) == HelperServiceStatus::enabled;
    if (!isCurrent()) {
        co_return;
    }
    next.finish(
        LocalRoutingStatus::Readiness{
            .probesPassed = probesPassed,
            .isRunning = m_isRunning,
            .gatewayAlive = gateway && gateway->isRunning(),
            .stillEnabled = stillEnabled,
            .helperStartupInProgress = m_helperStartupInProgress,
        },
        snapshot);
    setSystemStatus(next);
}

} // namespace kiv
