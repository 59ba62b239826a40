#pragma once

#include <optional>

#include <QPointer>

#include <qcoro/qcorotask.h>

#include "core/foundation/CancellationToken.h"
#include "core/packages/services/PrebuiltServiceInstallation.h"
#include "core/services/engines/ServiceRuntimeBinding.h"
#include "core/services/instances/ServiceInstance.h"

namespace kiv {

class ServiceManager;

/// The move of an instance from a server program installed outside KIV to a signed package of
/// the same line: finding or downloading that package, and the user's retry of a failed upgrade,
/// which the instance's next start carries out. The registry's published upgrade state
/// (`runtimeMigrations`) tells how it goes; each step checks after every wait that the registry
/// still exists.
class ServiceLegacyRuntimeMigration final
{
public:
    ServiceLegacyRuntimeMigration() = delete;

    /// For an unbound instance whose data predates runtime records, the server program installed
    /// outside KIV that wrote it, pinned to the instance; none when there is no such data or program.
    /// Throws on an invalid runtime policy.
    static QCoro::Task<std::optional<ServiceRuntimeBinding>>
    pinExisting(QPointer<ServiceManager> self, ServiceInstance instance, CancellationToken cancel);
    /// An installed, else downloaded, signed package the source may be upgraded to.
    static QCoro::Task<PrebuiltServiceDownload::InstalledRuntime> candidate(QPointer<ServiceManager> self,
                                                                            ServiceRuntimeBinding source,
                                                                            ServiceInstance instance,
                                                                            CancellationToken cancel);
    /// See `ServiceManager::retryRuntimeMigration`.
    static QCoro::Task<> retry(QPointer<ServiceManager> self, ServiceInstance requested,
                               CancellationToken cancel);

private:
    /// A running instance keeps its server while the package is found; true once the reservation
    /// went back to the start that performs the upgrade.
    static QCoro::Task<bool> retryRunning(QPointer<ServiceManager> self, ServiceInstance instance,
                                          CancellationToken cancel);
};

} // namespace kiv
