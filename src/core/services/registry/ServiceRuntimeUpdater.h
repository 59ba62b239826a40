#pragma once

#include <exception>
#include <map>
#include <memory>
#include <optional>

#include <QDateTime>
#include <QString>
#include <QStringList>
#include <QUuid>

#include <qcoro/qcorotask.h>

#include "core/foundation/CancellationToken.h"
#include "core/packages/services/PrebuiltServiceInstallation.h"
#include "core/packages/services/ServiceInstallationProgress.h"
#include "core/services/engines/ServiceRuntimeBinding.h"
#include "core/services/engines/ServiceRuntimeUpdate.h"
#include "core/services/instances/ServiceInstance.h"
#include "core/software/ServiceKind.h"

namespace kiv {

class RunCompletion;
class ServiceManager;
class ServiceRegistryAccess;
class ServiceRuntimeUpdateRun;

/// The updates of bound instances to newer signed packages of their release line: the catalogue
/// check and its offers, one `ServiceRuntimeUpdateRun` per instance being updated, and how the
/// last update of each ended. Owned by the registry, which publishes this state as its own
/// (`ServiceManager::changed` follows every change); each step checks after every wait that the
/// registry still exists.
class ServiceRuntimeUpdater final
{
public:
    ServiceRuntimeUpdater(ServiceManager &registry, ServiceRegistryAccess &access);
    ~ServiceRuntimeUpdater();
    ServiceRuntimeUpdater(const ServiceRuntimeUpdater &) = delete;
    ServiceRuntimeUpdater &operator=(const ServiceRuntimeUpdater &) = delete;

    /// See `ServiceManager::availableVersions`.
    QStringList availableVersions(ServiceKind kind) const;
    const std::map<QUuid, ServiceRuntimeUpdate> &offers() const { return m_offers; }
    bool isChecking() const { return m_isChecking; }
    const std::optional<QString> &checkError() const { return m_checkError; }
    const std::optional<QDateTime> &checkedAt() const { return m_checkedAt; }
    const std::map<QUuid, ServiceRuntimeUpdateResult> &results() const { return m_results; }
    bool isUpdating(const QUuid &instance) const { return m_runs.contains(instance); }
    /// The downloaded runtime the instance's running update asks its start to move to.
    std::optional<PrebuiltServiceDownload::InstalledRuntime> requestedRuntime(const QUuid &instance) const;
    /// See `ServiceManager::runtimeUpdateProgress`.
    std::optional<ServiceInstallationProgress> progress(const QUuid &instance) const;
    /// See `ServiceManager::runtimeUpdateStatus`.
    ServiceRuntimeUpdateStatus status(const ServiceInstance &instance) const;

    /// See `ServiceManager::checkForRuntimeUpdates`.
    QCoro::Task<> check(bool force, CancellationToken cancel);
    /// See `ServiceManager::updateRuntime`.
    QCoro::Task<ServiceRuntimeUpdateResult>
    update(ServiceInstance instance, std::optional<QString> expectedPackageID, CancellationToken cancel);
    void cancel(const QUuid &instance);
    /// Cancels the instance's update and returns once it has ended; at once when none runs.
    QCoro::Task<> cancelAndWait(const QUuid &instance);
    /// Cancels every running update and returns once all have ended.
    QCoro::Task<> cancelAllAndWait();

private:
    friend struct ServiceManagerTestAccess;

    bool isBusy(const ServiceInstance &instance) const;
    std::optional<QString> blockReason(const ServiceInstance &instance) const;
    QCoro::Task<> performCheck(CancellationToken cancel);
    /// The update a run takes: performed, then its registry state settled.
    QCoro::Task<ServiceRuntimeUpdateResult> performAndSettle(ServiceInstance instance,
                                                             std::optional<QString> expectedPackageID,
                                                             std::shared_ptr<ServiceRuntimeUpdateRun> run);
    QCoro::Task<ServiceRuntimeUpdateResult> perform(ServiceInstance instance,
                                                    std::optional<QString> expectedPackageID,
                                                    std::shared_ptr<ServiceRuntimeUpdateRun> run);
    /// The update from the instance's signed package `starting` to the newest of its line.
    QCoro::Task<ServiceRuntimeUpdateResult> updateToCandidate(ServiceInstance instance,
                                                              std::optional<QString> expectedPackageID,
                                                              std::shared_ptr<ServiceRuntimeUpdateRun> run,
                                                              ServiceRuntimeBinding starting,
                                                              bool wasRunning);
    /// Finds and downloads the newer package; none when the instance is up to date.
    QCoro::Task<std::optional<PrebuiltServiceDownload::InstalledRuntime>>
    download(ServiceInstance instance, std::optional<QString> expectedPackageID,
             std::shared_ptr<ServiceRuntimeUpdateRun> run, ServiceRuntimeBinding starting);
    /// Where the download's reports go while it runs: the run's progress and the published state.
    PrebuiltServiceDownload::ProgressFunction downloadProgress(std::shared_ptr<ServiceRuntimeUpdateRun> run);
    /// Starts the instance on the downloaded runtime and leaves it running or stopped as it was.
    QCoro::Task<ServiceRuntimeUpdateResult> switchToRuntime(ServiceInstance instance,
                                                            std::shared_ptr<ServiceRuntimeUpdateRun> run,
                                                            ServiceRuntimeBinding starting,
                                                            PrebuiltServiceDownload::InstalledRuntime runtime,
                                                            bool wasRunning);
    /// Records a failed or cancelled update and puts the instance back as it was.
    QCoro::Task<ServiceRuntimeUpdateResult> settleFailedUpdate(ServiceInstance instance,
                                                               std::shared_ptr<ServiceRuntimeUpdateRun> run,
                                                               std::optional<ServiceRuntimeBinding> starting,
                                                               bool wasRunning, std::exception_ptr failure);
    QCoro::Task<> restoreAfterFailedUpdate(ServiceInstance instance,
                                           std::optional<ServiceRuntimeBinding> starting, bool wasRunning);

    ServiceManager &m_registry;
    ServiceRegistryAccess &m_access;
    /// The update running for each instance being updated.
    std::map<QUuid, std::shared_ptr<ServiceRuntimeUpdateRun>> m_runs;
    std::map<QUuid, ServiceRuntimeUpdate> m_offers;
    /// How the last update of each instance ended.
    std::map<QUuid, ServiceRuntimeUpdateResult> m_results;
    std::map<ServiceKind, QStringList> m_catalogVersionChoices;
    bool m_isChecking = false;
    std::optional<QString> m_checkError;
    std::optional<QDateTime> m_checkedAt;
    /// The running check, which a later call joins.
    std::shared_ptr<RunCompletion> m_check;
};

} // namespace kiv
