#include "core/runtimes/ManagedRuntimePackages.h"

#include "core/foundation/KIVError.h"
#include "core/packages/bun/PrebuiltBunDownload.h"

namespace kiv::ManagedRuntimePackages {

void requireListedBun(const BunCheck &check, const QString &executable, const QString &root,
                      const QString &version)
{
    if (check(executable, root).version != version) {
        throw KIVError(QStringLiteral("Bun's signed receipt differs from its inventory. Refresh Runtimes."));
    }
}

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
