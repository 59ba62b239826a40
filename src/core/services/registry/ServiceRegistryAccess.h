#pragma once

#include <memory>
#include <optional>
#include <vector>

#include <QString>
#include <QUuid>

#include <qcoro/qcorotask.h>

#include "core/foundation/CancellationToken.h"
#include "core/packages/services/PrebuiltServiceInstallation.h"
#include "core/services/engines/ServiceRuntimeBinding.h"
#include "core/services/engines/ServiceRuntimeMigrationState.h"
#include "core/services/instances/ServiceInstance.h"

namespace kiv {

class RunCompletion;

/// What the registry's own parts (its maintenance, the legacy runtime migration and the runtime
/// updater) may do to it beyond its public interface. The registry implements it and hands it to
/// those parts only. A change of the published state made through it sends
/// `ServiceManager::changed`, except where a call says its caller does.
class ServiceRegistryAccess
{
public:
    /// The registered entry with the id, or none; valid until the next change of the list.
    virtual const ServiceInstance *find(const QUuid &id) const = 0;
    /// Holds the instance for an operation, which releases it on every way out; starts, edits and
    /// other operations leave a held instance alone.
    virtual void reserve(const QUuid &instance) = 0;
    virtual void release(const QUuid &instance) = 0;
    /// Saves `entry` in place of the registered entry with its id; a failed save puts the entry
    /// back and is thrown. False, with nothing saved, when no entry has the id.
    virtual bool saveInstance(const ServiceInstance &entry) = 0;
    /// True when a registered instance other than `except` uses one of `ports`.
    virtual bool conflictsWithRegistered(const std::vector<int> &ports,
                                         const std::optional<QUuid> &except) const = 0;
    /// True from the server's launch until the registry has seen it end.
    virtual bool hasOwnedProcess(const QUuid &instance) const = 0;
    /// Publishes how the instance's runtime upgrade goes; none clears it.
    virtual void setRuntimeMigration(const QUuid &instance,
                                     std::optional<ServiceRuntimeMigrationState> state) = 0;
    /// Records the engine version the instance's server now is; the caller publishes it.
    virtual void setInstalledVersion(const QUuid &instance, QString version) = 0;
    /// Sends `ServiceManager::changed` for a change a part made to what it publishes itself (an
    /// update check under way, an installed version recorded).
    virtual void publish() = 0;
    /// A package whose files were verified just now: later lookups need not check them again.
    virtual void rememberVerifiedRuntime(const PrebuiltServiceDownload::InstalledRuntime &runtime) = 0;
    /// Makes a preparation that runs beside a running server one that a stop of the instance ends
    /// (through `cancel`) and waits for (`done`), until `untrackPreparation` with the same `done`.
    virtual void trackPreparation(const QUuid &instance, CancellationToken cancel,
                                  std::shared_ptr<RunCompletion> done) = 0;
    virtual void untrackPreparation(const QUuid &instance, const std::shared_ptr<RunCompletion> &done) = 0;
    /// The program of the binding after checking that it is still exactly the bound one.
    virtual QCoro::Task<QString> verifiedExecutable(ServiceRuntimeBinding binding, ServiceInstance instance,
                                                    CancellationToken cancel) = 0;
    /// Pins a server program installed outside KIV to the instance: its exact version, path and
    /// SHA-256, written to `runtime.json` after the data's engine record accepts it.
    virtual QCoro::Task<ServiceRuntimeBinding>
    recordLegacyRuntime(QString executable, ServiceInstance instance, CancellationToken cancel) = 0;
    /// Stops the instance's server and lets it shut down by itself: a runtime move never kills it.
    virtual QCoro::Task<> stopGracefullyForRuntimeMigration(ServiceInstance instance) = 0;

protected:
    ServiceRegistryAccess() = default;
    ~ServiceRegistryAccess() = default;
    ServiceRegistryAccess(const ServiceRegistryAccess &) = delete;
    ServiceRegistryAccess &operator=(const ServiceRegistryAccess &) = delete;
};

} // namespace kiv
