#include "core/php/InspectorKitPreparation.h"

#include "core/php/ManagedPHPExtensionSupport.h"
#include "core/software/RuntimeInstallation.h"

namespace kiv {

namespace {

QCoro::Task<InspectorExtensionKit> prepareKit(RuntimeInstallation runtime, DataRoot root,
                                              ManagedPHPInstaller::Sources sources,
                                              std::function<void(const QString &)> progress,
                                              CancellationToken cancel)
{
    QCoro::Task<ManagedPHPExtensionSupport::PreparedPHPExtensions> preparing =
        ManagedPHPExtensionSupport::prepare(std::move(runtime), std::move(root), std::nullopt,
                                            std::move(sources), std::move(progress), cancel);
    const ManagedPHPExtensionSupport::PreparedPHPExtensions prepared = co_await std::move(preparing);
    co_return InspectorExtensionKit{prepared.modules, prepared.spxAssets};
}

} // namespace

InspectorKitPreparer inspectorKitPreparer(DataRoot root, ManagedPHPInstaller::Sources sources)
{
    return [root, sources](RuntimeInstallation runtime, std::function<void(const QString &)> progress,
                           CancellationToken cancel) {
        return prepareKit(std::move(runtime), root, sources, std::move(progress), std::move(cancel));
    };
}

} // namespace kiv
