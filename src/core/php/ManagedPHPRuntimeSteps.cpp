#include "core/php/ManagedPHPRuntimeSteps.h"

#include "core/php/ManagedPHPExtensionMigration.h"
#include "core/php/ManagedPHPExtensionSupport.h"
#include "core/php/PHPConfiguration.h"
#include "core/php/PHPExtensionManager.h"
#include "core/php/PHPFPMConfiguration.h"

namespace kiv::ManagedPHPRuntimeSteps {

namespace {

QCoro::Task<> migrateExtensions(RuntimeInstallation from, RuntimeInstallation to, QString root,
                                ManagedPHPInstaller::Sources sources, PHPEngineUpdate::Progress progress,
                                CancellationToken cancel)
{
    co_await ManagedPHPExtensionMigration::migrate(std::move(from), std::move(to), DataRoot(std::move(root)),
                                                   std::move(sources), std::move(progress),
                                                   std::move(cancel));
}

QCoro::Task<> enableBundledDefaults(RuntimeInstallation runtime, QString root,
                                    ManagedPHPInstaller::Sources sources, CancellationToken cancel)
{
    PHPExtensionManager manager(DataRoot(std::move(root)), std::move(sources));
    co_await manager.enableBundledDefaults(std::move(runtime), std::move(cancel));
}

QCoro::Task<> activateKit(RuntimeInstallation runtime, std::optional<QString> expectedPackageID, QString root,
                          ManagedPHPInstaller::Sources sources, PHPEngineUpdate::Progress progress,
                          CancellationToken cancel)
{
    co_await ManagedPHPExtensionSupport::prepare(std::move(runtime), DataRoot(std::move(root)),
                                                 std::move(expectedPackageID), std::move(sources),
                                                 std::move(progress), std::move(cancel));
}

QCoro::Task<EnvironmentMap> prepareProfile(RuntimeInstallation runtime, QString root,
                                           PrebuiltPHPDownload::Configuration phpPackages,
                                           CancellationToken cancel)
{
    const PHPConfigurationProfile profile = co_await PHPConfiguration::prepare(
        runtime.executablePath, DataRoot(std::move(root)), std::move(phpPackages), std::move(cancel));
    co_return profile.environment();
}

} // namespace

RuntimeContext::PHPRuntimeSteps make(ManagedPHPInstaller::Sources sources)
{
    RuntimeContext::PHPRuntimeSteps steps;
    steps.migrateSettings = [phpPackages = sources.configuration](RuntimeInstallation from,
                                                                  RuntimeInstallation to, QString root,
                                                                  CancellationToken cancel) {
        return PHPConfiguration::migrateSettings(std::move(from), std::move(to), DataRoot(std::move(root)),
                                                 phpPackages, std::move(cancel));
    };
    steps.migrateExtensions = [sources](RuntimeInstallation from, RuntimeInstallation to, QString root,
                                        PHPEngineUpdate::Progress progress, CancellationToken cancel) {
        return migrateExtensions(std::move(from), std::move(to), std::move(root), sources,
                                 std::move(progress), std::move(cancel));
    };
    steps.enableBundledDefaults = [sources](RuntimeInstallation runtime, QString root,
                                            CancellationToken cancel) {
        return enableBundledDefaults(std::move(runtime), std::move(root), sources, std::move(cancel));
    };
    steps.engine.snapshot = [](const RuntimeInstallation &runtime, const QString &root) {
        const DataRoot dataRoot(root);
        const ManagedPHPExtensionSupport::EngineSnapshot before =
            ManagedPHPExtensionSupport::EngineSnapshot::take(runtime, dataRoot);
        return std::function<void()>([before, runtime, dataRoot] {
            before.restore(ManagedPHPExtensionSupport::EngineSnapshot::take(runtime, dataRoot));
        });
    };
    steps.engine.activateKit = [sources](RuntimeInstallation runtime,
                                         std::optional<QString> expectedPackageID, QString root,
                                         PHPEngineUpdate::Progress progress, CancellationToken cancel) {
        return activateKit(std::move(runtime), std::move(expectedPackageID), std::move(root), sources,
                           std::move(progress), std::move(cancel));
    };
    steps.engine.prepareProfile = [phpPackages = sources.configuration](
                                      RuntimeInstallation runtime, QString root, CancellationToken cancel) {
        return prepareProfile(std::move(runtime), std::move(root), phpPackages, std::move(cancel));
    };
    steps.engine.enableBundledDefaults = steps.enableBundledDefaults;
    steps.engine.fpmExecutable = [](const QString &php) { return PHPFPMConfiguration::executable(php); };
    return steps;
}

bool hasCurrentRecipe(const RuntimeInstallation &installation, const QString &root,
                      const std::optional<QString> &packageID)
{
    return ManagedPHPExtensionSupport::hasCurrentRecipe(installation, DataRoot(root), packageID);
}

} // namespace kiv::ManagedPHPRuntimeSteps
