// The profilers the app keeps for its whole life.
#include "app/model/AppModel.h"

#include "core/packages/php/ManagedPHPInstaller.h"
#include "core/php/InspectorKitPreparation.h"
#include "core/profiling/InspectorSPX.h"

namespace kiv {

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
}

} // namespace kiv
