#include "core/services/registry/ServiceLegacyRuntimeMigration.h"

#include <nlohmann/json.hpp>

#include <QPointer>

#include "core/foundation/BackgroundWork.h"
#include "core/foundation/CancellationError.h"
#include "core/foundation/KIVError.h"
#include "core/foundation/RunCompletion.h"
#include "core/foundation/WorkspaceCoexistence.h"
#include "core/services/engines/LegacyPostgresRuntime.h"
#include "core/services/engines/ServiceEngineSource.h"
#include "core/services/engines/ServiceRuntimeMigrationStore.h"
#include "core/services/registry/ServiceManager.h"
#include "core/services/registry/ServiceRegistryAccess.h"

namespace kiv {

using namespace Qt::StringLiterals;

ServiceLegacyRuntimeMigration::ServiceLegacyRuntimeMigration(ServiceManager &registry,
                                                             ServiceRegistryAccess &access)
    : m_registry(registry)
    , m_access(access)
{}

QCoro::Task<std::optional<ServiceRuntimeBinding>>
ServiceLegacyRuntimeMigration::pinExisting(ServiceInstance instance, CancellationToken cancel)
{
    QPointer<ServiceManager> self(&m_registry);
    const QString folder = self->directory(instance);
    const auto policy = ServiceRuntimeRecordStore::read(ServiceRuntimeRecordStore::policyName, folder);
    if (policy && policy->value("schemaVersion", 0) != ServiceRuntimeRecordStore::policySchemaVersion) {
        throw KIVError(u"This service runtime policy is invalid. Its data was left untouched."_s);
    }
    if (policy || (!ServiceRuntimeMigrationStore::hasData(folder) && !isCandidate(instance.id))) {
        co_return std::nullopt;
    }
    // Data written by a server KIV did not install stays with that exact server until an upgrade
    // to a signed package has been checked on a copy.
    const DataRoot root = self->root();
    const auto found =
        ServiceManager::findLegacyExecutable(root, instance.kind, self->requiredVersion(instance));
    if (!found) {
        co_return std::nullopt;
    }
    QString program = *found;
    if (instance.kind == ServiceKind::postgresql) {
        // A package manager's versioned PostgreSQL runs from KIV's own copy of its programs.
        auto relocating = [tools = root.tools(), program] {
            return LegacyPostgresRuntime::relocated(tools, program);
        };
        program = co_await runInBackground(std::move(relocating));
        if (!self) {
            throw CancellationError();
        }
    }
    co_return co_await m_access.recordLegacyRuntime(program, instance, cancel);
}

QCoro::Task<PrebuiltServiceDownload::InstalledRuntime>
ServiceLegacyRuntimeMigration::candidate(ServiceRuntimeBinding source, ServiceInstance instance,
                                         CancellationToken cancel)
{
    QPointer<ServiceManager> self(&m_registry);
    const QUuid id = instance.id;
    ServiceEngineSource *engines = self->engines();
    cancel.throwIfCancelled();
    // An installed package of the source's line that is at least as new needs no catalogue.
    auto lookingUp = [engines, source] {
        return engines->installed(source.kind, source.compatibilityLine, source.version, true);
    };
    std::optional<PrebuiltServiceDownload::InstalledRuntime> runtime =
        co_await runInBackground(std::move(lookingUp));
    cancel.throwIfCancelled();
    if (!self) {
        throw CancellationError();
    }
    if (!runtime) {
        auto progress = [self, access = &m_access, id](const ServiceInstallationProgress &report) {
            QMetaObject::invokeMethod(
                self.data(),
                [self, access, id, report] {
                    if (!self) {
                        return;
                    }
                    const auto state = self->runtimeMigrations().find(id);
                    if (state == self->runtimeMigrations().end() || !state->second.isPreparing()) {
                        return;
                    }
                    access->setRuntimeMigration(
                        id,
                        ServiceRuntimeMigrationState::preparing(
                            report.detail() ? report.message + u" · "_s + *report.detail() : report.message));
                },
                Qt::QueuedConnection);
        };
        progress(ServiceInstallationProgress{u"Checking "_s + title(source.kind) + u" downloads…"_s, 0,
                                             std::nullopt});
        PrebuiltServiceDownload::Catalog catalog = co_await engines->catalog(cancel);
        auto verifying = [engines, data = catalog.signedData] { return engines->verify(data); };
        catalog.manifest = co_await runInBackground(std::move(verifying));
        cancel.throwIfCancelled();
        if (!self) {
            throw CancellationError();
        }
        const PrebuiltServiceDownload::Package package =
            PrebuiltServiceDownload::select(source.kind, source.compatibilityLine, source.version, catalog);
        runtime = co_await engines->download(package, catalog, progress, cancel);
        cancel.throwIfCancelled();
        if (!self) {
            throw CancellationError();
        }
    }
    ServiceRuntimeCompatibility::requireCompatible(source, ServiceManager::bindingOf(runtime->package));
    m_access.rememberVerifiedRuntime(*runtime);
    co_return *runtime;
}

QCoro::Task<> ServiceLegacyRuntimeMigration::retry(ServiceInstance requested, CancellationToken cancel)
{
    QPointer<ServiceManager> self(&m_registry);
    const QUuid id = requested.id;
    const QString folder = self->directory(requested);
    std::optional<ServiceRuntimeBinding> binding;
    try {
        if (const auto record =
                ServiceRuntimeRecordStore::read(ServiceRuntimeRecordStore::bindingName, folder)) {
            binding = record->get<ServiceRuntimeBinding>();
        }
    } catch (const std::exception &) {
        // Unreadable counts as unbound: the start decides what the instance runs on.
    }
    if (binding && binding->packageID) {
        co_await self->updateRuntime(requested, std::nullopt, cancel);
        co_return;
    }
    const ServiceInstance *registered = m_access.find(id);
    if (!registered || self->isStarting(*registered) || m_retries.contains(id) ||
        self->isMaintaining(*registered) || self->isStopping(*registered) || self->isBusy()) {
        co_return;
    }
    const ServiceInstance instance = *registered;
    try {
        WorkspaceCoexistence::require(self->root().path());
    } catch (const KIVError &refusal) {
        self->setLastError(refusal.message());
        co_return;
    }
    m_retries.insert(id);
    m_access.reserve(id);
    // The reservation is handed back before the start, and never released twice: by then another
    // operation may hold the instance.
    bool handedOver = false;
    try {
        if (!m_access.hasOwnedProcess(id)) {
            handedOver = true;
            m_access.release(id);
            co_await self->startProcess(instance, false, std::nullopt, cancel);
        } else {
            handedOver = co_await retryRunning(instance, cancel);
        }
    } catch (...) {
        // The start and the running retry report through their own state; nothing escapes.
    }
    if (self) {
        m_retries.erase(id);
        if (!handedOver) {
            m_access.release(id);
        }
    }
}

QCoro::Task<bool> ServiceLegacyRuntimeMigration::retryRunning(ServiceInstance instance,
                                                              CancellationToken cancel)
{
    QPointer<ServiceManager> self(&m_registry);
    const QUuid id = instance.id;
    const QString folder = self->directory(instance);
    const auto retained = [&](const QString &error) {
        const QString message = u"Runtime upgrade did not finish. "_s + error;
        try {
            ServiceRuntimeMigrationStore::writeFailure(message, folder);
        } catch (const std::exception &) {
            // The published state below still tells the user; the record only spares later starts.
        }
        m_access.setRuntimeMigration(id, ServiceRuntimeMigrationState::failedUsingExisting(
                                             message + u" The existing runtime is retained."_s));
    };
    std::optional<ServiceRuntimeBinding> binding;
    try {
        if (const auto record =
                ServiceRuntimeRecordStore::read(ServiceRuntimeRecordStore::bindingName, folder)) {
            binding = record->get<ServiceRuntimeBinding>();
        }
    } catch (const std::exception &error) {
        retained(describeError(error));
        co_return false;
    }
    if (!binding || binding->packageID) {
        co_return false;
    }
    m_access.setRuntimeMigration(
        id, ServiceRuntimeMigrationState::preparing(u"Downloading a compatible standalone runtime…"_s));
    // The old server keeps running while the package is found or downloaded; a stop ends the search.
    const CancellationToken searching;
    const auto done = std::make_shared<RunCompletion>();
    const CancellationToken::Registration forwarding = cancel.onCancel([searching] { searching.cancel(); });
    m_access.trackPreparation(id, searching, done);
    std::optional<QString> failure;
    try {
        co_await candidate(*binding, instance, searching);
        searching.throwIfCancelled();
    } catch (const std::exception &error) {
        failure = describeError(error);
    }
    done->finish();
    if (!self) {
        co_return false;
    }
    m_access.untrackPreparation(id, done);
    if (!failure && cancel.isCancelled()) {
        failure = describeError(CancellationError());
    }
    if (failure) {
        retained(*failure);
        co_return false;
    }
    co_await m_access.stopGracefullyForRuntimeMigration(instance);
    if (!self) {
        co_return false;
    }
    m_access.release(id);
    co_await self->startProcess(instance, false, std::nullopt, cancel);
    co_return true;
}

} // namespace kiv
