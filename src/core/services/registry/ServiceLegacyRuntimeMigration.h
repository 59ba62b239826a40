#pragma once

#include <optional>
#include <set>

#include <QUuid>

#include <qcoro/qcorotask.h>

#include "core/foundation/CancellationToken.h"
#include "core/packages/services/PrebuiltServiceInstallation.h"
#include "core/services/engines/ServiceRuntimeBinding.h"
#include "core/services/instances/ServiceInstance.h"

namespace kiv {

class ServiceManager;
class ServiceRegistryAccess;

/// The move of an instance from a server program installed outside KIV to a signed package of
/// the same line: finding or downloading that package, and the user's retry of a failed upgrade,
/// which the instance's next start carries out. The registry's published upgrade state
/// (`runtimeMigrations`) tells how it goes; each step checks after every wait that the registry
/// still exists. Owned by the registry.
class ServiceLegacyRuntimeMigration final
{
public:
    ServiceLegacyRuntimeMigration(ServiceManager &registry, ServiceRegistryAccess &access);
    ServiceLegacyRuntimeMigration(const ServiceLegacyRuntimeMigration &) = delete;
    ServiceLegacyRuntimeMigration &operator=(const ServiceLegacyRuntimeMigration &) = delete;

    /// An instance registered when the registry loaded: its runtime may predate runtime records,
    /// so its data is looked for outside KIV even before it holds any.
    void addCandidate(const QUuid &instance) { m_candidates.insert(instance); }
    void forgetCandidate(const QUuid &instance) { m_candidates.erase(instance); }
    bool isCandidate(const QUuid &instance) const { return m_candidates.contains(instance); }
    /// True while the user's retry of the instance's failed upgrade runs: its start upgrades again
    /// although the failure is on record.
    bool isRetrying(const QUuid &instance) const { return m_retries.contains(instance); }

    /// For an unbound instance whose data predates runtime records, the server program installed
    /// outside KIV that wrote it, pinned to the instance; none when there is no such data or program.
    /// Throws on an invalid runtime policy.
    QCoro::Task<std::optional<ServiceRuntimeBinding>> pinExisting(ServiceInstance instance,
                                                                  CancellationToken cancel);
    /// An installed, else downloaded, signed package the source may be upgraded to.
    QCoro::Task<PrebuiltServiceDownload::InstalledRuntime>
    candidate(ServiceRuntimeBinding source, ServiceInstance instance, CancellationToken cancel);
    /// See `ServiceManager::retryRuntimeMigration`.
    QCoro::Task<> retry(ServiceInstance requested, CancellationToken cancel);

private:
    /// A running instance keeps its server while the package is found; true once the reservation
    /// went back to the start that performs the upgrade.
    QCoro::Task<bool> retryRunning(ServiceInstance instance, CancellationToken cancel);

    ServiceManager &m_registry;
    ServiceRegistryAccess &m_access;
    std::set<QUuid> m_candidates;
    std::set<QUuid> m_retries;
};

} // namespace kiv
