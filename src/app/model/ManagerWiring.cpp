#include "app/model/ManagerWiring.h"

#include "core/foundation/EnvironmentMap.h"
#include "core/foundation/KIVPaths.h"
#include "core/php/ManagedPHPRuntimeSteps.h"
#include "core/php/PHPConfiguration.h"
#include "core/php/PHPSiteSupport.h"
#include "core/projects/ProjectManifestImport.h"
#include "core/routing/LocalCertificateTrust.h"
#include "core/routing/LocalRoutingContext.h"
#include "core/runtimes/ManagedRuntimePackages.h"
#include "core/runtimes/RuntimeDownloadSources.h"
#include "core/sites/SiteServingRules.h"
#include "platform/trust/NssTrustStore.h"

namespace kiv::ManagerWiring {

RuntimeContext runtimes(const DataRoot &root, const PackageSources &sources,
                        const std::optional<NetworkSessionConfiguration> &session)
{
    RuntimeContext context{.root = root};
    context.home = KIVPaths::home();
    context.environment = currentEnvironment();
    context.downloads = RuntimeDownloadSources::from(sources, session);
    context.checkManagedBun = ManagedRuntimePackages::bunCheck(sources.signedPackages);
    const PrebuiltPHPDownload::Configuration php = context.downloads.php;
    context.prepareConfiguration = [php](QString executable, QString dataRoot,
                                         CancellationToken cancel) -> QCoro::Task<QString> {
        const PHPConfigurationProfile profile = co_await PHPConfiguration::prepare(
            std::move(executable), DataRoot(std::move(dataRoot)), php, cancel);
        co_return profile.directory;
    };
    context.phpSteps = ManagedPHPRuntimeSteps::make(
        {.configuration = php, .sessionConfiguration = context.downloads.session, .localSelection = {}});
    context.hasCurrentPHPRecipe = ManagedPHPRuntimeSteps::hasCurrentRecipe;
    return context;
}

SiteManager::Context sites(const DataRoot &root, const PackageSources &sources, const SitePortRanges &ports)
{
    return SiteManager::Context{
        .root = root,
        .serving = SiteServingRules::standard(),
        .projectManifest = ProjectManifestImport::linked,
        .php = PHPSiteSupport::make(sources.signedPackages.as<PrebuiltPHPDownload::Configuration>()),
        .trustAuthority =
            [](DataRoot root, CancellationToken cancel) {
                return LocalCertificateTrust::ensureTrusted(
                    std::move(root), NssTrustStore(NssTrustStore::userDefault(KIVPaths::home())),
                    std::move(cancel));
            },
        .ports = ports,
    };
}

LocalRoutingManager::Context routing(const DataRoot &root, const QString &helperProgram)
{
    return LocalRoutingContext::make(root, helperProgram);
}

std::unique_ptr<ServiceEngineSource> serviceEngines(const DataRoot &root, const PackageSources &sources,
                                                    const std::optional<NetworkSessionConfiguration> &session)
{
    return std::make_unique<PackagedServiceEngines>(
        root.path(), sources.signedPackages.as<PrebuiltServiceDownload::Configuration>(), session);
}

} // namespace kiv::ManagerWiring
