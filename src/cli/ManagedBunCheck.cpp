#include "cli/ManagedBunCheck.h"

#include "core/foundation/KIVError.h"
#include "core/packages/bun/PrebuiltBunDownload.h"

namespace kiv {

int checkManagedBun(const QStringList &arguments, const PackageSource &source)
{
    if (arguments.size() != 3) {
        throw KIVError(QStringLiteral("Invalid managed Bun executable path."));
    }
    const QString &root = arguments[0];
    const QString &executable = arguments[1];
    const QString &version = arguments[2];
    const PrebuiltBunDownload::Installed installed =
        PrebuiltBunDownload::installed(executable, root, source.as<PrebuiltBunDownload::Configuration>());
    if (installed.package.version != version) {
        throw KIVError(QStringLiteral("Bun's signed receipt differs from its inventory. Refresh Runtimes."));
    }
    return 0;
}

} // namespace kiv
