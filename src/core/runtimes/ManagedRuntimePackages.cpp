#include "core/runtimes/ManagedRuntimePackages.h"

#include "core/packages/bun/PrebuiltBunDownload.h"

namespace kiv::ManagedRuntimePackages {

BunCheck bunCheck(const PackageSource &source)
{
    return [configuration = source.as<PrebuiltBunDownload::Configuration>()](const QString &executable,
                                                                             const QString &root) {
        const PrebuiltBunDownload::Installed installed =
            PrebuiltBunDownload::installed(executable, root, configuration);
        return VerifiedBun{installed.package.id, installed.package.version};
    };
}

} // namespace kiv::ManagedRuntimePackages
