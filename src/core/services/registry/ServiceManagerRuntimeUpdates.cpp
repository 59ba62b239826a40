#include "core/services/registry/ServiceManager.h"

#include <nlohmann/json.hpp>

#include <QPointer>

#include <qcoro/qcorotimer.h>

#include "core/foundation/BackgroundWork.h"
#include "core/foundation/CancellationError.h"
#include "core/foundation/KIVError.h"
#include "core/services/engines/ServiceEngineSource.h"
#include "core/services/engines/ServiceRuntimeUpdatePolicy.h"
#include "core/services/processes/ServiceCompletion.h"
#include "core/services/processes/ServiceProcess.h"
#include "core/services/registry/ServiceRuntimeUpdateRun.h"

namespace kiv {

using namespace std::chrono_literals;
using namespace Qt::StringLiterals;

namespace {

constexpr qint64 checkInterval = 6 * 60 * 60;
const QString changedRecord = u"This service changed or is no longer registered. Refresh the update list."_s;
const QString busyRecord = u"Wait for this service’s current operation to finish."_s;
const QString retained = u" The existing runtime and database are retained."_s;

struct Offer
{
    QUuid instance;
    ServiceRuntimeBinding binding;
    ServiceRuntimeUpdate update;
};

struct CheckResult
{
    std::vector<Offer> offers;
    std::map<ServiceKind, QStringList> choices;
};

std::optional<ServiceRuntimeBinding> bindingIn(const QString &folder)
{
    const auto record = ServiceRuntimeRecordStore::read(ServiceRuntimeRecordStore::bindingName, folder);
    return record ? std::optional<ServiceRuntimeBinding>(record->get<ServiceRuntimeBinding>()) : std::nullopt;
}

/// A read failure counts as no binding: the guards that use this only ever refuse on it.
std::optional<ServiceRuntimeBinding> bindingOrNone(const QString &folder)
{
    try {
        return bindingIn(folder);
    } catch (const std::exception &) {
        return std::nullopt;
    }
}

} // namespace

QStringList ServiceManager::availableVersions(ServiceKind kind) const
{
    const auto found = m_catalogVersionChoices.find(kind);
    return found == m_catalogVersionChoices.end() ? versions(kind) : found->second;
}

bool ServiceManager::runtimeUpdateIsBusy(const ServiceInstance &instance) const
{
    const QUuid id = instance.id;
    return m_isBusy || m_runtimeUpdateRuns.contains(id) || m_reservedInstances.contains(id) ||
           m_activeStarts.contains(id) || m_stoppingInstances.contains(id) ||
           status(id).phase == ServiceStatus::Phase::starting;
}

std::optional<QString> ServiceManager::runtimeUpdateBlockReason(const ServiceInstance &instance) const
{
    const ServiceInstance *registered = find(instance.id);
    if (!registered || *registered != instance) {
        return changedRecord;
    }
    if (runtimeUpdateIsBusy(instance)) {
        return busyRecord;
    }
    return std::nullopt;
}

std::optional<ServiceInstallationProgress> ServiceManager::runtimeUpdateProgress(const QUuid &instance) const
{
    if (const auto run = m_runtimeUpdateRuns.find(instance);
        run != m_runtimeUpdateRuns.end() && run->second->progress()) {
        return run->second->progress();
    }
    const auto migration = m_runtimeMigrations.find(instance);
    if (migration != m_runtimeMigrations.end() && migration->second.isPreparing()) {
        return ServiceInstallationProgress{migration->second.text, 0, std::nullopt};
    }
    return std::nullopt;
}

ServiceRuntimeUpdateStatus ServiceManager::runtimeUpdateStatus(const ServiceInstance &instance) const
{
    const QUuid id = instance.id;
    ServiceRuntimeUpdateStatus result{.instance = instance, .isBusy = runtimeUpdateIsBusy(instance)};
    const ServiceInstance *registered = find(id);
    const auto runtime = registered && *registered == instance ? signedRuntime(instance) : std::nullopt;
    if (runtime) {
        result.currentVersion = runtime->package.version;
    } else if (const auto installed = m_installedVersions.find(id); installed != m_installedVersions.end()) {
        result.currentVersion = installed->second;
    }
    if (const auto offer = m_runtimeUpdates.find(id); offer != m_runtimeUpdates.end()) {
        result.offer = offer->second;
    }
    const auto migration = m_runtimeMigrations.find(id);
    result.progress = runtimeUpdateProgress(id);
    const auto last = m_runtimeUpdateResults.find(id);
    using Outcome = ServiceRuntimeUpdateResult::Outcome;
    if (last != m_runtimeUpdateResults.end() &&
        (last->second.outcome == Outcome::failed || last->second.outcome == Outcome::cancelled)) {
        result.error = last->second.message;
    } else if (migration != m_runtimeMigrations.end() &&
               (migration->second.phase == ServiceRuntimeMigrationState::Phase::failedUsingExisting ||
                migration->second.phase == ServiceRuntimeMigrationState::Phase::failed)) {
        result.error = migration->second.text;
    }
    result.blockedReason = runtimeUpdateBlockReason(instance);
    if (!result.blockedReason && !runtime) {
        result.blockedReason =
            u"Start this service to finish its standalone runtime setup before updating."_s;
    }
    return result;
}

int ServiceManager::runtimeUpgradeAttempts(const QUuid &instance) const
{
    const auto found = m_runtimeUpgradeAttempts.find(instance);
    return found == m_runtimeUpgradeAttempts.end() ? 0 : found->second;
}

std::optional<QString> ServiceManager::runtimeUpgradeOutcome(const QUuid &instance, int attemptsBefore) const
{
    const auto state = m_runtimeMigrations.find(instance);
    if (runtimeUpgradeAttempts(instance) == attemptsBefore || state == m_runtimeMigrations.end() ||
        state->second.isPreparing()) {
        return std::nullopt;
    }
    if (state->second.phase == ServiceRuntimeMigrationState::Phase::complete) {
        return u"The runtime upgrade finished, and the service runs on KIV’s standalone runtime."_s;
    }
    return state->second.text;
}

QCoro::Task<> ServiceManager::checkForRuntimeUpdates(bool force, CancellationToken cancel)
{
    if (m_runtimeUpdateCheck) {
        // Joining: this caller's cancellation does not end the check others wait for.
        const std::shared_ptr<ServiceCompletion> running = m_runtimeUpdateCheck;
        co_await running->wait();
        co_return;
    }
    if (!force && m_runtimeUpdatesCheckedAt) {
        const qint64 elapsed = m_runtimeUpdatesCheckedAt->secsTo(QDateTime::currentDateTimeUtc());
        if (elapsed < checkInterval) {
            co_return;
        }
    }
    if (!m_isCheckingRuntimeUpdates) {
        m_isCheckingRuntimeUpdates = true;
        Q_EMIT changed();
    }
    const auto done = std::make_shared<ServiceCompletion>();
    m_runtimeUpdateCheck = done;
    const CancellationToken checkCancel;
    const CancellationToken::Registration forwarding =
        cancel.onCancel([checkCancel] { checkCancel.cancel(); });
    QPointer<ServiceManager> self(this);
    co_await performRuntimeUpdateCheck(checkCancel);
    done->finish();
    if (!self) {
        co_return;
    }
    m_runtimeUpdateCheck.reset();
    if (m_isCheckingRuntimeUpdates) {
        m_isCheckingRuntimeUpdates = false;
        Q_EMIT changed();
    }
}

QCoro::Task<> ServiceManager::performRuntimeUpdateCheck(CancellationToken cancel)
{
    const std::vector<ServiceInstance> instances = m_instances;
    const DataRoot root = m_context.root;
    ServiceEngineSource *engines = m_context.engines;
    QPointer<ServiceManager> self(this);
    CheckResult result;
    try {
        const PrebuiltServiceDownload::Catalog catalog = co_await engines->catalog(cancel);
        cancel.throwIfCancelled();
        auto deciding = [engines, instances, root, signedData = catalog.signedData] {
            // The fetched manifest is not trusted on its own: the bytes are verified again here.
            PrebuiltServiceDownload::Manifest manifest = engines->verify(signedData);
            CheckResult found;
            for (const ServiceInstance &instance : instances) {
                const std::optional<ServiceRuntimeBinding> binding =
                    bindingIn(root.serviceFolder(instance.id));
                if (!binding || !binding->packageID) {
                    continue;
                }
                const auto installed = engines->installedPackage(*binding->packageID, instance.kind, false);
                if (!installed || bindingOf(installed->package) != *binding) {
                    continue;
                }
                if (const auto package = ServiceRuntimeUpdatePolicy::candidate(*binding, manifest)) {
                    found.offers.push_back(
                        {instance.id, *binding,
                         ServiceRuntimeUpdate{binding->version, package->version, package->id}});
                }
            }
            found.choices = ServiceRuntimeUpdatePolicy::versionChoices(manifest);
            return found;
        };
        result = co_await runInBackground(std::move(deciding));
    } catch (const CancellationError &) {
        co_return;
    } catch (const std::exception &error) {
        if (self && !cancel.isCancelled()) {
            m_runtimeUpdateCheckError = describeError(error);
            Q_EMIT changed();
        }
        co_return;
    }
    if (!self || cancel.isCancelled()) {
        co_return;
    }
    std::map<QUuid, ServiceRuntimeUpdate> offers;
    for (const Offer &offer : result.offers) {
        // Dropped when the instance was removed, re-bound or updated during the fetch.
        if (find(offer.instance) && bindingOrNone(directory(*find(offer.instance))) == offer.binding) {
            offers[offer.instance] = offer.update;
        }
    }
    m_runtimeUpdates = std::move(offers);
    m_catalogVersionChoices = std::move(result.choices);
    m_runtimeUpdateCheckError.reset();
    m_runtimeUpdatesCheckedAt = QDateTime::currentDateTimeUtc();
    Q_EMIT changed();
}

void ServiceManager::cancelRuntimeUpdate(const ServiceInstance &instance)
{
    if (const auto found = m_runtimeUpdateRuns.find(instance.id); found != m_runtimeUpdateRuns.end()) {
        found->second->cancel();
    }
}

QCoro::Task<> ServiceManager::cancelAndAwaitRuntimeUpdate(const QUuid &instance)
{
    QPointer<ServiceManager> self(this);
    if (const auto found = m_runtimeUpdateRuns.find(instance); found != m_runtimeUpdateRuns.end()) {
        // Held here: the registry lets go of the run before it sends `finished`.
        const std::shared_ptr<ServiceRuntimeUpdateRun> run = found->second;
        run->cancel();
        co_await run->wait();
    }
}

QCoro::Task<ServiceRuntimeUpdateResult>
ServiceManager::updateRuntime(ServiceInstance instance, std::optional<QString> expectedPackageID,
                              CancellationToken cancel)
{
    const QUuid id = instance.id;
    const auto installed = [this, &id]() -> std::optional<QString> {
        const auto found = m_installedVersions.find(id);
        return found == m_installedVersions.end() ? std::nullopt : std::optional<QString>(found->second);
    };
    using Outcome = ServiceRuntimeUpdateResult::Outcome;
    if (const std::optional<QString> reason = runtimeUpdateBlockReason(instance)) {
        co_return ServiceRuntimeUpdateResult{id,          Outcome::skipped, std::nullopt,
                                             installed(), std::nullopt,     reason};
    }
    if (cancel.isCancelled()) {
        co_return ServiceRuntimeUpdateResult{id,           Outcome::cancelled,
                                             std::nullopt, installed(),
                                             std::nullopt, u"Update cancelled before starting."_s};
    }
    m_runtimeUpdateResults.erase(id);
    reserve(id);
    const auto run = std::make_shared<ServiceRuntimeUpdateRun>(id);
    m_runtimeUpdateRuns[id] = run;
    const CancellationToken::Registration forwarding = cancel.onCancel([run] { run->cancel(); });
    QPointer<ServiceManager> self(this);
    ServiceRuntimeUpdateResult result = co_await performRuntimeUpdate(instance, expectedPackageID, run);
    if (self) {
        // The registry's state is settled before anyone waiting for the run goes on.
        m_runtimeUpdateRuns.erase(id);
        release(id);
        m_runtimeUpdateResults[id] = result;
        Q_EMIT changed();
    }
    run->finish(result);
    co_return result;
}

QCoro::Task<ServiceRuntimeUpdateResult>
ServiceManager::performRuntimeUpdate(ServiceInstance instance, std::optional<QString> expectedPackageID,
                                     std::shared_ptr<ServiceRuntimeUpdateRun> run)
{
    const QUuid id = instance.id;
    QPointer<ServiceManager> self(this);
    const bool wasRunning = m_processes.contains(id) && m_processes.at(id)->isRunning();
    std::optional<ServiceRuntimeBinding> starting;
    std::exception_ptr failure;
    try {
        starting = bindingIn(directory(instance));
        if (!starting || !starting->packageID) {
            starting.reset();
            throw KIVError(
                u"Start this service to finish its standalone runtime setup before checking for updates."_s);
        }
        co_return co_await updateToCandidate(instance, expectedPackageID, run, *starting, wasRunning);
    } catch (...) {
        failure = std::current_exception();
    }
    if (!self) {
        co_return ServiceRuntimeUpdateResult{id,           ServiceRuntimeUpdateResult::Outcome::cancelled,
                                             std::nullopt, std::nullopt,
                                             std::nullopt, u"Update cancelled."_s + retained};
    }
    co_return co_await settleFailedUpdate(instance, run, starting, wasRunning, failure);
}

QCoro::Task<ServiceRuntimeUpdateResult>
ServiceManager::updateToCandidate(ServiceInstance instance, std::optional<QString> expectedPackageID,
                                  std::shared_ptr<ServiceRuntimeUpdateRun> run,
                                  ServiceRuntimeBinding starting, bool wasRunning)
{
    QPointer<ServiceManager> self(this);
    const std::optional<PrebuiltServiceDownload::InstalledRuntime> runtime =
        co_await downloadUpdate(instance, expectedPackageID, run, starting);
    if (!self) {
        throw CancellationError();
    }
    if (!runtime) {
        co_return ServiceRuntimeUpdateResult{
            instance.id,        ServiceRuntimeUpdateResult::Outcome::upToDate,
            starting.version,   starting.version,
            starting.packageID, std::nullopt};
    }
    co_return co_await switchToRuntime(instance, run, starting, *runtime, wasRunning);
}

QCoro::Task<std::optional<PrebuiltServiceDownload::InstalledRuntime>>
ServiceManager::downloadUpdate(ServiceInstance instance, std::optional<QString> expectedPackageID,
                               std::shared_ptr<ServiceRuntimeUpdateRun> run, ServiceRuntimeBinding starting)
{
    const QUuid id = instance.id;
    const QString folder = directory(instance);
    const CancellationToken cancel = run->cancellation();
    ServiceEngineSource *engines = m_context.engines;
    QPointer<ServiceManager> self(this);
    const QString kindTitle = title(instance.kind);
    setRuntimeMigration(id, ServiceRuntimeMigrationState::preparing(u"Checking for a compatible "_s +
                                                                    kindTitle + u" update…"_s));
    co_await verifiedExecutable(starting, instance, cancel);
    PrebuiltServiceDownload::Catalog catalog = co_await engines->catalog(cancel);
    auto verifying = [engines, data = catalog.signedData] { return engines->verify(data); };
    catalog.manifest = co_await runInBackground(std::move(verifying));
    cancel.throwIfCancelled();
    if (!self) {
        throw CancellationError();
    }
    const std::optional<PrebuiltServiceDownload::Package> candidate =
        ServiceRuntimeUpdatePolicy::candidate(starting, catalog.manifest);
    if (expectedPackageID && (!candidate || candidate->id != *expectedPackageID)) {
        throw KIVError(u"The available service update changed. Check for updates and review the new "
                       u"selection before trying again."_s);
    }
    if (!candidate) {
        m_runtimeUpdates.erase(id);
        setRuntimeMigration(id, ServiceRuntimeMigrationState::complete());
        ServiceRuntimeMigrationStore::clearFailure(folder);
        Q_EMIT changed();
        co_return std::nullopt;
    }
    m_runtimeUpdates[id] = ServiceRuntimeUpdate{starting.version, candidate->version, candidate->id};
    const QString downloading = u"Downloading "_s + kindTitle + u' ' + candidate->version + u"…"_s;
    run->setProgress(ServiceInstallationProgress{downloading, 0, std::nullopt});
    Q_EMIT changed();
    // Named before the await: g++ 12, see docs/DEVELOPING.md.
    PrebuiltServiceDownload::ProgressFunction progress = downloadProgress(run);
    const PrebuiltServiceDownload::InstalledRuntime runtime =
        co_await engines->download(*candidate, catalog, std::move(progress), cancel);
    cancel.throwIfCancelled();
    if (!self) {
        throw CancellationError();
    }
    const ServiceInstance *registered = find(id);
    if (!registered || *registered != instance || bindingIn(folder) != starting) {
        throw KIVError(
            u"This service changed while downloading its update. Its existing database was left untouched."_s);
    }
    requireCompatible(starting, bindingOf(runtime.package));
    m_authenticatedRuntimes[runtime.package.id] = runtime;
    run->setProgress(std::nullopt);
    co_return runtime;
}

PrebuiltServiceDownload::ProgressFunction
ServiceManager::downloadProgress(std::shared_ptr<ServiceRuntimeUpdateRun> run)
{
    return [self = QPointer<ServiceManager>(this),
            reporting = std::weak_ptr(run)](const ServiceInstallationProgress &report) {
        QMetaObject::invokeMethod(
            self.data(),
            [self, reporting, report] {
                const std::shared_ptr<ServiceRuntimeUpdateRun> current = reporting.lock();
                // Only while the download runs: a late report leaves the later steps alone.
                if (self && current && current->progress()) {
                    current->setProgress(report);
                    self->setRuntimeMigration(current->instance(),
                                              ServiceRuntimeMigrationState::preparing(report.message));
                    Q_EMIT self->changed();
                }
            },
            Qt::QueuedConnection);
    };
}

QCoro::Task<ServiceRuntimeUpdateResult>
ServiceManager::switchToRuntime(ServiceInstance instance, std::shared_ptr<ServiceRuntimeUpdateRun> run,
                                ServiceRuntimeBinding starting,
                                PrebuiltServiceDownload::InstalledRuntime runtime, bool wasRunning)
{
    const QUuid id = instance.id;
    const CancellationToken cancel = run->cancellation();
    QPointer<ServiceManager> self(this);
    if (wasRunning) {
        setRuntimeMigration(id, ServiceRuntimeMigrationState::preparing(
                                    u"Stopping "_s + title(instance.kind) + u" safely…"_s));
        co_await stopGracefullyForRuntimeMigration(instance);
    }
    cancel.throwIfCancelled();
    if (!self) {
        throw CancellationError();
    }
    run->setRequestedRuntime(runtime);
    co_await startProcess(instance, true, std::nullopt, cancel);
    if (!self) {
        throw CancellationError();
    }
    const std::optional<ServiceRuntimeMigrationStore::Journal> journal =
        ServiceRuntimeMigrationStore::readJournal(directory(instance));
    if (journal && journal->phase == ServiceRuntimeMigrationStore::Phase::committed &&
        journal->target == bindingOf(runtime.package) && status(id).isRunning()) {
        if (!wasRunning) {
            co_await stopGracefullyForRuntimeMigration(instance);
            if (!self) {
                throw CancellationError();
            }
        }
        m_installedVersions[id] = runtime.package.version;
        m_runtimeUpdates.erase(id);
        setRuntimeMigration(id, ServiceRuntimeMigrationState::complete());
        Q_EMIT changed();
        co_return ServiceRuntimeUpdateResult{id,
                                             ServiceRuntimeUpdateResult::Outcome::updated,
                                             starting.version,
                                             runtime.package.version,
                                             runtime.package.id,
                                             std::nullopt};
    }
    const auto state = m_runtimeMigrations.find(id);
    if (state != m_runtimeMigrations.end() &&
        state->second.phase != ServiceRuntimeMigrationState::Phase::complete) {
        throw KIVError(state->second.text);
    }
    if (state != m_runtimeMigrations.end()) {
        throw KIVError(u"Using KIV’s standalone runtime"_s);
    }
    throw KIVError(m_lastError.value_or(u"The update could not finish. The previous runtime is retained."_s));
}

QCoro::Task<ServiceRuntimeUpdateResult>
ServiceManager::settleFailedUpdate(ServiceInstance instance, std::shared_ptr<ServiceRuntimeUpdateRun> run,
                                   std::optional<ServiceRuntimeBinding> starting, bool wasRunning,
                                   std::exception_ptr failure)
{
    using Outcome = ServiceRuntimeUpdateResult::Outcome;
    const QString folder = directory(instance);
    QPointer<ServiceManager> self(this);
    run->setRequestedRuntime(std::nullopt);
    Outcome outcome = Outcome::failed;
    QString message;
    try {
        std::rethrow_exception(failure);
    } catch (const CancellationError &) {
        outcome = Outcome::cancelled;
    } catch (const std::exception &error) {
        outcome = run->cancellation().isCancelled() ? Outcome::cancelled : Outcome::failed;
        message = describeError(error) + retained;
    }
    if (outcome == Outcome::cancelled) {
        message = u"Update cancelled."_s + retained;
    }
    try {
        ServiceRuntimeMigrationStore::writeFailure(message, folder);
    } catch (const std::exception &) {
        // The result says what happened; the record only helps the next start.
    }
    setRuntimeMigration(instance.id, ServiceRuntimeMigrationState::failedUsingExisting(message));
    setLastError(message);
    // A task of its own in spirit: nothing here listens to the update's cancellation.
    co_await restoreAfterFailedUpdate(instance, starting, wasRunning);
    const std::optional<ServiceRuntimeBinding> now = self ? bindingOrNone(folder) : std::nullopt;
    co_return ServiceRuntimeUpdateResult{instance.id,
                                         outcome,
                                         starting ? std::optional<QString>(starting->version) : std::nullopt,
                                         now ? std::optional<QString>(now->version) : std::nullopt,
                                         now ? now->packageID : std::nullopt,
                                         message};
}

QCoro::Task<> ServiceManager::restoreAfterFailedUpdate(ServiceInstance instance,
                                                       std::optional<ServiceRuntimeBinding> starting,
                                                       bool wasRunning)
{
    if (!starting || bindingOrNone(directory(instance)) != starting) {
        co_return;
    }
    const bool running = m_processes.contains(instance.id);
    if (wasRunning && !running) {
        co_await startProcess(instance, true);
    } else if (!wasRunning && running) {
        co_await stopGracefullyForRuntimeMigration(instance);
    }
}

QCoro::Task<> ServiceManager::stopGracefullyForRuntimeMigration(ServiceInstance instance)
{
    const QUuid id = instance.id;
    m_gracefulRuntimeStops.insert(id);
    QPointer<ServiceManager> self(this);
    co_await stopOwnedProcess(instance);
    if (self) {
        m_gracefulRuntimeStops.erase(id);
    }
}

} // namespace kiv
