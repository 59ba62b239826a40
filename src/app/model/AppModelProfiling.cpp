// The profilers the app keeps for its whole life.
#include "app/model/AppModel.h"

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

void AppModel::createProfilers()
{
    const DataRoot &root = m_settings.root;
    const ManagedPHPInstaller::Sources kits{
        .configuration = m_settings.sources.signedPackages.as<PrebuiltPHPDownload::Configuration>(),
        .sessionConfiguration = m_settings.downloadSession,
        .localSelection = {},
    };
    m_spx = std::make_unique<InspectorSPX>(root, InspectorSPXSources{
                                                     .prepareKit = inspectorKitPreparer(root, kits),
                                                     .releaseURL = m_settings.spxReleaseFeed,
                                                     .session = m_settings.downloadSession,
                                                 });
    m_xdebug = std::make_unique<InspectorXdebug>(root, InspectorXdebugSources{
                                                           .prepareKit = inspectorKitPreparer(root, kits),
                                                           .peclHost = m_settings.peclHost,
                                                           .session = m_settings.downloadSession,
                                                       });
}

QCoro::Task<InspectorPHPDiagnostics> AppModel::inspectPHP(QString executable, CancellationToken cancel)
{
    const DataRoot root = m_settings.root;
    const auto php = m_settings.sources.signedPackages.as<PrebuiltPHPDownload::Configuration>();
    InspectorDebugger::ProfileEnvironment profile = [root, php](QString program, CancellationToken inner) {
        return profileEnvironment(std::move(program), root, php, std::move(inner));
    };
    co_return co_await InspectorDebugger::inspect(std::move(executable), std::move(profile),
                                                  std::move(cancel));
}

} // namespace kiv
