#include "cli/ManagedBunCheck.h"

#include "core/foundation/DataRoot.h"
#include "core/foundation/KIVError.h"
#include "core/packages/trust/TrustedPackageOrigin.h"
#include "core/runtimes/ManagedRuntimePackages.h"

namespace kiv {

int checkManagedBun(const QStringList &arguments, const PackageSource &build)
{
    if (arguments.size() != 3) {
        throw KIVError(QStringLiteral("Invalid managed Bun executable path."));
    }
    const PackageSource source = TrustedPackageOrigin::trusted(DataRoot(arguments[0]), build);
    ManagedRuntimePackages::requireListedBun(ManagedRuntimePackages::bunCheck(source), arguments[1],
                                             arguments[0], arguments[2]);
    return 0;
}

} // namespace kiv
