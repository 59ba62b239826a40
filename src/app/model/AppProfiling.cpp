#include "app/model/AppProfiling.h"

#include "app/model/BackgroundTask.h"
#include "core/packages/php/ManagedPHPInstaller.h"
#include "core/php/InspectorKitPreparation.h"
#include "core/php/PHPConfiguration.h"
#include "core/profiling/InspectorDebugger.h"
#include "core/profiling/InspectorSPX.h"
#include "core/profiling/InspectorXdebug.h"

namespace kiv {

namespace {

QCoro::Task<EnvironmentMap> profileEnvironment(QString executable, DataRoot root,
                                               PrebuiltPHPDownload::Configuration php,
                                               CancellationToken cancel)
{
    const PHPConfigurationProfile profile = co_await PHPConfiguration::prepare(
        std::move(executable), std::move(root), std::move(php), std::move(cancel));
    co_return profile.environment();
}

} // namespace

AppProfiling::AppProfiling(Sources sources)
    : m_sources(std::move(sources))
    , m_spxInstallation(std::make_unique<BackgroundTask>())
    , m_xdebugInstallation(std::make_unique<BackgroundTask>())
{
    const DataRoot &root = m_sources.root;
    const ManagedPHPInstaller::Sources kits{
        .configuration = m_sources.packages.signedPackages.as<PrebuiltPHPDownload::Configuration>(),
        .sessionConfiguration = m_sources.downloadSession,
        .localSelection = {},
    };
    m_spx = std::make_unique<InspectorSPX>(root, InspectorSPXSources{
                                                     .prepareKit = inspectorKitPreparer(root, kits),
                                                     .releaseURL = m_sources.spxReleaseFeed,
                                                     .session = m_sources.downloadSession,
                                                 });
    m_xdebug = std::make_unique<InspectorXdebug>(root, InspectorXdebugSources{
                                                           .prepareKit = inspectorKitPreparer(root, kits),
                                                           .peclHost = m_sources.peclHost,
                                                           .session = m_sources.downloadSession,
                                                       });
}

AppProfiling::~AppProfiling() = default;

QCoro::Task<InspectorPHPDiagnostics> AppProfiling::inspectPHP(QString executable, CancellationToken cancel)
{
    const DataRoot root = m_sources.root;
    const auto php = m_sources.packages.signedPackages.as<PrebuiltPHPDownload::Configuration>();
    InspectorDebugger::ProfileEnvironment profile = [root, php](QString program, CancellationToken inner) {
        return profileEnvironment(std::move(program), root, php, std::move(inner));
    };
    co_return co_await InspectorDebugger::inspect(std::move(executable), std::move(profile),
                                                  std::move(cancel));
}

} // namespace kiv
