#include "core/services/registry/ServiceRuntimeUpdater.h"

#include <nlohmann/json.hpp>

#include <QPointer>

#include "core/foundation/BackgroundWork.h"
#include "core/foundation/CancellationError.h"
#include "core/foundation/KIVError.h"
#include "core/foundation/RunCompletion.h"
#include "core/services/engines/ServiceEngineSource.h"
#include "core/services/engines/ServiceRuntimeUpdatePolicy.h"
#include "core/services/registry/ServiceManager.h"
#include "core/services/registry/ServiceRegistryAccess.h"
#include "core/services/registry/ServiceRuntimeUpdateRun.h"

namespace kiv {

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

ServiceRuntimeUpdater::ServiceRuntimeUpdater(ServiceManager &registry, ServiceRegistryAccess &access)
    : m_registry(registry)
    , m_access(access)
{}

ServiceRuntimeUpdater::~ServiceRuntimeUpdater() = default;

QStringList ServiceRuntimeUpdater::availableVersions(ServiceKind kind) const
{
    const auto found = m_catalogVersionChoices.find(kind);
    return found == m_catalogVersionChoices.end() ? versions(kind) : found->second;
}

std::optional<PrebuiltServiceDownload::InstalledRuntime>
ServiceRuntimeUpdater::requestedRuntime(const QUuid &instance) const
{
    const auto found = m_runs.find(instance);
    return found == m_runs.end() ? std::nullopt : found->second->requestedRuntime();
}

bool ServiceRuntimeUpdater::isBusy(const ServiceInstance &instance) const
{
    return m_registry.isBusy() || m_runs.contains(instance.id) || m_registry.isMaintaining(instance) ||
           m_registry.isStarting(instance) || m_registry.isStopping(instance) ||
           m_registry.status(instance.id).phase == ServiceStatus::Phase::starting;
}

std::optional<QString> ServiceRuntimeUpdater::blockReason(const ServiceInstance &instance) const
{
    const ServiceInstance *registered = m_access.find(instance.id);
    if (!registered || *registered != instance) {
        return changedRecord;
    }
    if (isBusy(instance)) {
        return busyRecord;
    }
    return std::nullopt;
}

std::optional<ServiceInstallationProgress> ServiceRuntimeUpdater::progress(const QUuid &instance) const
{
    if (const auto run = m_runs.find(instance); run != m_runs.end() && run->second->progress()) {
        return run->second->progress();
    }
    const std::map<QUuid, ServiceRuntimeMigrationState> &migrations = m_registry.runtimeMigrations();
    const auto migration = migrations.find(instance);
    if (migration != migrations.end() && migration->second.isPreparing()) {
        return ServiceInstallationProgress{migration->second.text, 0, std::nullopt};
    }
    return std::nullopt;
}

ServiceRuntimeUpdateStatus ServiceRuntimeUpdater::status(const ServiceInstance &instance) const
{
    const QUuid id = instance.id;
    ServiceRuntimeUpdateStatus result{.instance = instance, .isBusy = isBusy(instance)};
    const ServiceInstance *registered = m_access.find(id);
    const auto runtime =
        registered && *registered == instance ? m_registry.signedRuntime(instance) : std::nullopt;
    const std::map<QUuid, QString> &installedVersions = m_registry.installedVersions();
    if (runtime) {
        result.currentVersion = runtime->package.version;
    } else if (const auto installed = installedVersions.find(id); installed != installedVersions.end()) {
        result.currentVersion = installed->second;
    }
    if (const auto offer = m_offers.find(id); offer != m_offers.end()) {
        result.offer = offer->second;
    }
    const std::map<QUuid, ServiceRuntimeMigrationState> &migrations = m_registry.runtimeMigrations();
    const auto migration = migrations.find(id);
    result.progress = progress(id);
    const auto last = m_results.find(id);
    using Outcome = ServiceRuntimeUpdateResult::Outcome;
    if (last != m_results.end() &&
        (last->second.outcome == Outcome::failed || last->second.outcome == Outcome::cancelled)) {
        result.error = last->second.message;
    } else if (migration != migrations.end() &&
               (migration->second.phase == ServiceRuntimeMigrationState::Phase::failedUsingExisting ||
                migration->second.phase == ServiceRuntimeMigrationState::Phase::failed)) {
        result.error = migration->second.text;
    }
    result.blockedReason = blockReason(instance);
    if (!result.blockedReason && !runtime) {
        result.blockedReason =
            u"Start this service to finish its standalone runtime setup before updating."_s;
    }
    return result;
}

QCoro::Task<> ServiceRuntimeUpdater::check(bool force, CancellationToken cancel)
{
    if (m_check) {
        // Joining: this caller's cancellation does not end the check others wait for.
        const std::shared_ptr<RunCompletion> running = m_check;
        co_await running->wait();
        co_return;
    }
    if (!force && m_checkedAt) {
        const qint64 elapsed = m_checkedAt->secsTo(QDateTime::currentDateTimeUtc());
        if (elapsed < checkInterval) {
            co_return;
        }
    }
    if (!m_isChecking) {
        m_isChecking = true;
        m_access.publish();
    }
    const auto done = std::make_shared<RunCompletion>();
    m_check = done;
    const CancellationToken checkCancel;
    const CancellationToken::Registration forwarding =
        cancel.onCancel([checkCancel] { checkCancel.cancel(); });
    QPointer<ServiceManager> self(&m_registry);
    co_await performCheck(checkCancel);
    done->finish();
    if (!self) {
        co_return;
    }
    m_check.reset();
    if (m_isChecking) {
        m_isChecking = false;
        m_access.publish();
    }
}

QCoro::Task<> ServiceRuntimeUpdater::performCheck(CancellationToken cancel)
{
    const std::vector<ServiceInstance> instances = m_registry.instances();
    const DataRoot root = m_registry.root();
    ServiceEngineSource *engines = m_registry.engines();
    QPointer<ServiceManager> self(&m_registry);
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
                if (!installed || ServiceManager::bindingOf(installed->package) != *binding) {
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
            m_checkError = describeError(error);
            m_access.publish();
        }
        co_return;
    }
    if (!self || cancel.isCancelled()) {
        co_return;
    }
    std::map<QUuid, ServiceRuntimeUpdate> offers;
    for (const Offer &offer : result.offers) {
        // Dropped when the instance was removed, re-bound or updated during the fetch.
        const ServiceInstance *registered = m_access.find(offer.instance);
        if (registered && bindingOrNone(m_registry.directory(*registered)) == offer.binding) {
            offers[offer.instance] = offer.update;
        }
    }
    m_offers = std::move(offers);
    m_catalogVersionChoices = std::move(result.choices);
    m_checkError.reset();
    m_checkedAt = QDateTime::currentDateTimeUtc();
    m_access.publish();
}

void ServiceRuntimeUpdater::cancel(const QUuid &instance)
{
    if (const auto found = m_runs.find(instance); found != m_runs.end()) {
        found->second->cancel();
    }
}

QCoro::Task<> ServiceRuntimeUpdater::cancelAndWait(const QUuid &instance)
{
    if (const auto found = m_runs.find(instance); found != m_runs.end()) {
        // Held here: the updater lets go of the run before it sends `finished`.
        const std::shared_ptr<ServiceRuntimeUpdateRun> run = found->second;
        run->cancel();
        co_await run->wait();
    }
}

QCoro::Task<> ServiceRuntimeUpdater::cancelAllAndWait()
{
    std::vector<std::shared_ptr<ServiceRuntimeUpdateRun>> updates;
    for (const auto &[id, run] : m_runs) {
        updates.push_back(run);
    }
    for (const std::shared_ptr<ServiceRuntimeUpdateRun> &run : updates) {
        run->cancel();
    }
    for (const std::shared_ptr<ServiceRuntimeUpdateRun> &run : updates) {
        co_await run->wait();
    }
}

QCoro::Task<ServiceRuntimeUpdateResult>
ServiceRuntimeUpdater::update(ServiceInstance instance, std::optional<QString> expectedPackageID,
                              CancellationToken cancel)
{
    const QUuid id = instance.id;
    const auto installed = [this, &id]() -> std::optional<QString> {
        const std::map<QUuid, QString> &versions = m_registry.installedVersions();
        const auto found = versions.find(id);
        return found == versions.end() ? std::nullopt : std::optional<QString>(found->second);
    };
    using Outcome = ServiceRuntimeUpdateResult::Outcome;
    if (const std::optional<QString> reason = blockReason(instance)) {
        co_return ServiceRuntimeUpdateResult{id,          Outcome::skipped, std::nullopt,
                                             installed(), std::nullopt,     reason};
    }
    if (cancel.isCancelled()) {
        co_return ServiceRuntimeUpdateResult{id,           Outcome::cancelled,
                                             std::nullopt, installed(),
                                             std::nullopt, u"Update cancelled before starting."_s};
    }
    m_results.erase(id);
    m_access.reserve(id);
    QPointer<ServiceManager> self(&m_registry);
    const auto run = std::make_shared<ServiceRuntimeUpdateRun>(
        id, [this, instance, expectedPackageID](ServiceRuntimeUpdateRun &started) {
            return performAndSettle(instance, expectedPackageID, started.shared_from_this());
        });
    m_runs[id] = run;
    const CancellationToken::Registration forwarding = cancel.onCancel([run] { run->cancel(); });
    co_await run->run();
    if (const std::optional<ServiceRuntimeUpdateResult> &result = run->result()) {
        co_return *result;
    }
    // The update threw before it could settle into a result: its run's outcome is what is known,
    // and the instance is let go here instead.
    const RunOutcome &ended = *run->outcome();
    ServiceRuntimeUpdateResult failed{
        id,
        ended.cancelled ? Outcome::cancelled : Outcome::failed,
        std::nullopt,
        self ? installed() : std::nullopt,
        std::nullopt,
        ended.cancelled ? u"Update cancelled."_s : ended.failure.value_or(u"The update failed."_s)};
    if (self) {
        if (const auto current = m_runs.find(id); current != m_runs.end() && current->second == run) {
            m_runs.erase(current);
        }
        m_access.release(id);
        m_results[id] = failed;
        m_access.publish();
    }
    co_return failed;
}

QCoro::Task<ServiceRuntimeUpdateResult>
ServiceRuntimeUpdater::performAndSettle(ServiceInstance instance, std::optional<QString> expectedPackageID,
                                        std::shared_ptr<ServiceRuntimeUpdateRun> run)
{
    const QUuid id = instance.id;
    QPointer<ServiceManager> self(&m_registry);
    ServiceRuntimeUpdateResult result =
        co_await perform(std::move(instance), std::move(expectedPackageID), run);
    if (self) {
        // The registry's state is settled before anyone waiting for the run goes on.
        m_runs.erase(id);
        m_access.release(id);
        m_results[id] = result;
        m_access.publish();
    }
    co_return result;
}

QCoro::Task<ServiceRuntimeUpdateResult>
ServiceRuntimeUpdater::perform(ServiceInstance instance, std::optional<QString> expectedPackageID,
                               std::shared_ptr<ServiceRuntimeUpdateRun> run)
{
    const QUuid id = instance.id;
    QPointer<ServiceManager> self(&m_registry);
    const bool wasRunning = m_registry.processID(instance).has_value();
    std::optional<ServiceRuntimeBinding> starting;
    std::exception_ptr failure;
    try {
        starting = bindingIn(m_registry.directory(instance));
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
ServiceRuntimeUpdater::updateToCandidate(ServiceInstance instance, std::optional<QString> expectedPackageID,
                                         std::shared_ptr<ServiceRuntimeUpdateRun> run,
                                         ServiceRuntimeBinding starting, bool wasRunning)
{
    QPointer<ServiceManager> self(&m_registry);
    const std::optional<PrebuiltServiceDownload::InstalledRuntime> runtime =
        co_await download(instance, expectedPackageID, run, starting);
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
ServiceRuntimeUpdater::download(ServiceInstance instance, std::optional<QString> expectedPackageID,
                                std::shared_ptr<ServiceRuntimeUpdateRun> run, ServiceRuntimeBinding starting)
{
    const QUuid id = instance.id;
    const QString folder = m_registry.directory(instance);
    const CancellationToken cancel = run->cancellation();
    ServiceEngineSource *engines = m_registry.engines();
    QPointer<ServiceManager> self(&m_registry);
    const QString kindTitle = title(instance.kind);
    m_access.setRuntimeMigration(id, ServiceRuntimeMigrationState::preparing(u"Checking for a compatible "_s +
                                                                             kindTitle + u" update…"_s));
    co_await m_access.verifiedExecutable(starting, instance, cancel);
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
        m_offers.erase(id);
        m_access.setRuntimeMigration(id, ServiceRuntimeMigrationState::complete());
        ServiceRuntimeMigrationStore::clearFailure(folder);
        m_access.publish();
        co_return std::nullopt;
    }
    m_offers[id] = ServiceRuntimeUpdate{starting.version, candidate->version, candidate->id};
    const QString downloading = u"Downloading "_s + kindTitle + u' ' + candidate->version + u"…"_s;
    run->setProgress(ServiceInstallationProgress{downloading, 0, std::nullopt});
    m_access.publish();
    // Named before the await: g++ 12, see docs/DEVELOPING.md.
    PrebuiltServiceDownload::ProgressFunction progress = downloadProgress(run);
    const PrebuiltServiceDownload::InstalledRuntime runtime =
        co_await engines->download(*candidate, catalog, std::move(progress), cancel);
    cancel.throwIfCancelled();
    if (!self) {
        throw CancellationError();
    }
    const ServiceInstance *registered = m_access.find(id);
    if (!registered || *registered != instance || bindingIn(folder) != starting) {
        throw KIVError(
            u"This service changed while downloading its update. Its existing database was left untouched."_s);
    }
    ServiceRuntimeCompatibility::requireCompatible(starting, ServiceManager::bindingOf(runtime.package));
    m_access.rememberVerifiedRuntime(runtime);
    run->setProgress(std::nullopt);
    co_return runtime;
}

PrebuiltServiceDownload::ProgressFunction
ServiceRuntimeUpdater::downloadProgress(std::shared_ptr<ServiceRuntimeUpdateRun> run)
{
    return [self = QPointer<ServiceManager>(&m_registry), access = &m_access,
            reporting = std::weak_ptr(run)](const ServiceInstallationProgress &report) {
        QMetaObject::invokeMethod(
            self.data(),
            [self, access, reporting, report] {
                const std::shared_ptr<ServiceRuntimeUpdateRun> current = reporting.lock();
                // Only while the download runs: a late report leaves the later steps alone.
                if (self && current && current->progress()) {
                    current->setProgress(report);
                    access->setRuntimeMigration(current->instance(),
                                                ServiceRuntimeMigrationState::preparing(report.message));
                    access->publish();
                }
            },
            Qt::QueuedConnection);
    };
}

QCoro::Task<ServiceRuntimeUpdateResult>
ServiceRuntimeUpdater::switchToRuntime(ServiceInstance instance, std::shared_ptr<ServiceRuntimeUpdateRun> run,
                                       ServiceRuntimeBinding starting,
                                       PrebuiltServiceDownload::InstalledRuntime runtime, bool wasRunning)
{
    const QUuid id = instance.id;
    const CancellationToken cancel = run->cancellation();
    QPointer<ServiceManager> self(&m_registry);
    if (wasRunning) {
        m_access.setRuntimeMigration(id, ServiceRuntimeMigrationState::preparing(
                                             u"Stopping "_s + title(instance.kind) + u" safely…"_s));
        co_await m_access.stopGracefullyForRuntimeMigration(instance);
    }
    cancel.throwIfCancelled();
    if (!self) {
        throw CancellationError();
    }
    run->setRequestedRuntime(runtime);
    co_await m_registry.startProcess(instance, true, std::nullopt, cancel);
    if (!self) {
        throw CancellationError();
    }
    const std::optional<ServiceRuntimeMigrationStore::Journal> journal =
        ServiceRuntimeMigrationStore::readJournal(m_registry.directory(instance));
    if (journal && journal->phase == ServiceRuntimeMigrationStore::Phase::committed &&
        journal->target == ServiceManager::bindingOf(runtime.package) && m_registry.status(id).isRunning()) {
        if (!wasRunning) {
            co_await m_access.stopGracefullyForRuntimeMigration(instance);
            if (!self) {
                throw CancellationError();
            }
        }
        m_access.setInstalledVersion(id, runtime.package.version);
        m_offers.erase(id);
        m_access.setRuntimeMigration(id, ServiceRuntimeMigrationState::complete());
        m_access.publish();
        co_return ServiceRuntimeUpdateResult{id,
                                             ServiceRuntimeUpdateResult::Outcome::updated,
                                             starting.version,
                                             runtime.package.version,
                                             runtime.package.id,
                                             std::nullopt};
    }
    const std::map<QUuid, ServiceRuntimeMigrationState> &migrations = m_registry.runtimeMigrations();
    const auto state = migrations.find(id);
    if (state != migrations.end() && state->second.phase != ServiceRuntimeMigrationState::Phase::complete) {
        throw KIVError(state->second.text);
    }
    if (state != migrations.end()) {
        throw KIVError(u"Using KIV’s standalone runtime"_s);
    }
    throw KIVError(
        m_registry.lastError().value_or(u"The update could not finish. The previous runtime is retained."_s));
}

QCoro::Task<ServiceRuntimeUpdateResult> ServiceRuntimeUpdater::settleFailedUpdate(
    ServiceInstance instance, std::shared_ptr<ServiceRuntimeUpdateRun> run,
    std::optional<ServiceRuntimeBinding> starting, bool wasRunning, std::exception_ptr failure)
{
    using Outcome = ServiceRuntimeUpdateResult::Outcome;
    const QString folder = m_registry.directory(instance);
    QPointer<ServiceManager> self(&m_registry);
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
    m_access.setRuntimeMigration(instance.id, ServiceRuntimeMigrationState::failedUsingExisting(message));
    m_registry.setLastError(message);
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

QCoro::Task<> ServiceRuntimeUpdater::restoreAfterFailedUpdate(ServiceInstance instance,
                                                              std::optional<ServiceRuntimeBinding> starting,
                                                              bool wasRunning)
{
    if (!starting || bindingOrNone(m_registry.directory(instance)) != starting) {
        co_return;
    }
    const bool running = m_access.hasOwnedProcess(instance.id);
    if (wasRunning && !running) {
        co_await m_registry.startProcess(instance, true);
    } else if (!wasRunning && running) {
        co_await m_access.stopGracefullyForRuntimeMigration(instance);
    }
}

} // namespace kiv
