#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>

#include <QString>

#include "core/foundation/DataRoot.h"
#include "core/foundation/NextSignal.h"
#include "core/foundation/TaskLaunch.h"
#include "core/services/engines/ServiceEngineSource.h"
#include "core/services/processes/ServiceProcess.h"
#include "core/services/registry/ServiceManager.h"
#include "core/services/registry/ServiceRegistryAccess.h"
#include "core/services/registry/ServiceRuntimeUpdateRun.h"
#include "core/services/registry/ServiceRuntimeUpdater.h"
#include "support/EventWait.h"
#include "support/TestEnvironment.h"

namespace kiv {

/// What tests need of the registry's private state: marking an instance running without a server
/// (a test starts the real server itself), the time of the last update check, and the interface
/// the registry gives its parts.
struct ServiceManagerTestAccess
{
    static ServiceRegistryAccess &access(ServiceManager &manager) { return manager; }
    static void setStatus(ServiceManager &manager, const QUuid &instance, ServiceStatus status)
    {
        manager.setStatus(instance, std::move(status));
    }
    static void setCheckedAt(ServiceManager &manager, QDateTime time)
    {
        manager.m_runtimeUpdater->m_checkedAt = std::move(time);
    }
    /// An update offer as a catalogue check would have found it.
    static void setRuntimeUpdate(ServiceManager &manager, const QUuid &instance, ServiceRuntimeUpdate update)
    {
        manager.m_runtimeUpdater->m_offers[instance] = std::move(update);
    }
    /// The registry's busy state as an installation reports it.
    static void setBusy(ServiceManager &manager, bool busy, QString operation,
                        std::optional<ServiceInstallationProgress> progress)
    {
        manager.setBusy(busy, std::move(operation), std::move(progress));
    }
    /// A runtime update whose download reports itself so, as a running update's would.
    static void setRuntimeUpdateProgress(ServiceManager &manager, const QUuid &instance,
                                         ServiceInstallationProgress progress)
    {
        // The stand-in's update ends as cancelled once its download stops reporting.
        auto run = std::make_shared<ServiceRuntimeUpdateRun>(
            instance, [](ServiceRuntimeUpdateRun &self) -> QCoro::Task<ServiceRuntimeUpdateResult> {
                co_await NextSignal(&self, &ServiceRuntimeUpdateRun::progressChanged);
                co_return ServiceRuntimeUpdateResult{
                    .instanceID = self.instance(), .outcome = ServiceRuntimeUpdateResult::Outcome::cancelled};
            });
        run->setProgress(std::move(progress));
        manager.m_runtimeUpdater->m_runs[instance] = run;
        launchLogged(&manager, [](std::shared_ptr<ServiceRuntimeUpdateRun> held) -> QCoro::Task<> {
            co_await held->run();
        }(run));
    }
    /// Ends the update `setRuntimeUpdateProgress` stood in for, as a finished run leaves the registry.
    static void finishRuntimeUpdate(ServiceManager &manager, const QUuid &instance)
    {
        std::map<QUuid, std::shared_ptr<ServiceRuntimeUpdateRun>> &runs = manager.m_runtimeUpdater->m_runs;
        const auto found = runs.find(instance);
        if (found != runs.end()) {
            const std::shared_ptr<ServiceRuntimeUpdateRun> run = found->second;
            runs.erase(found);
            run->cancel();
            run->setProgress(std::nullopt);
            Q_EMIT manager.changed();
        }
    }
    /// A runtime upgrade's published state as the upgrade reports it.
    static void setRuntimeMigration(ServiceManager &manager, const QUuid &instance,
                                    std::optional<ServiceRuntimeMigrationState> state)
    {
        manager.setRuntimeMigration(instance, std::move(state));
    }
    /// Registers a server whose exit the registry was never told about.
    static void adoptProcess(ServiceManager &manager, const QUuid &instance,
                             std::shared_ptr<ServiceProcess> process)
    {
        manager.m_processes[instance] = std::move(process);
    }
};

} // namespace kiv

namespace kiv::test {

/// An engine source without packages: installs succeed at once and count themselves, and the
/// lookup finds what a test put in `packages`.
class FakeEngines final : public ServiceEngineSource
{
public:
    QCoro::Task<> install(ServiceKind kind, QString version, std::optional<QString> minimumRelease,
                          ProgressFunction progress, CancellationToken cancel) override;
    std::optional<PrebuiltServiceDownload::InstalledRuntime>
    installed(ServiceKind kind, const QString &version, const std::optional<QString> &minimumRelease,
              bool verifyFiles) const override;
    std::optional<PrebuiltServiceDownload::InstalledRuntime>
    installedPackage(const QString &packageID, ServiceKind kind, bool verifyFiles) const override;
    QCoro::Task<PrebuiltServiceDownload::Catalog> catalog(CancellationToken cancel) override;
    PrebuiltServiceDownload::Manifest verify(const QByteArray &signedData) const override;
    QCoro::Task<PrebuiltServiceDownload::InstalledRuntime> download(PrebuiltServiceDownload::Package package,
                                                                    PrebuiltServiceDownload::Catalog catalog,
                                                                    ProgressFunction progress,
                                                                    CancellationToken cancel) override;

    int installs = 0;
    /// What an install throws, when set: the download's own failure.
    std::exception_ptr installFailure;
    std::map<ServiceKind, PrebuiltServiceDownload::InstalledRuntime> packages;
};

/// A temporary data root with a registry over fake engines.
class ServiceRegistryFixture
{
public:
    ServiceRegistryFixture();
    ~ServiceRegistryFixture();

    DataRoot root() const { return DataRoot(m_dataRoot.path()); }
    ServiceManager &manager() { return *m_manager; }
    /// Drops the registry and loads it again from disk.
    ServiceManager &reload();
    QByteArray registryFile() const;

    FakeEngines engines;
    /// The ports the registry suggests from; `reload()` applies a change.
    ServicePortSuggestion ports = servicePortsOfItsOwn();

private:
    TemporaryDataRoot m_dataRoot;
    std::unique_ptr<ServiceManager> m_manager;
};

/// Runs `steps` in a child process that is then killed with SIGKILL, as a crash would end the app.
void crashAfter(const std::function<void()> &steps);

/// A port on 127.0.0.1 from `first` up on which nothing listens and that no other test run holds.
int freePortFrom(int first);

} // namespace kiv::test
