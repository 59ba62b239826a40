#include "core/runtimes/ManagedRuntimePackages.h"

#include <QUrl>

#include "core/foundation/KIVError.h"
#include "core/packages/bun/PrebuiltBunDownload.h"

namespace kiv::ManagedRuntimePackages {

namespace {

BunCheck checkWith(PrebuiltBunDownload::Configuration configuration)
{
    return [configuration = std::move(configuration)](const QString &executable, const QString &root) {
        const PrebuiltBunDownload::Installed installed =
            PrebuiltBunDownload::installed(executable, root, configuration);
        return VerifiedBun{installed.package.id, installed.package.version};
    };
}

} // namespace

void requireListedBun(const BunCheck &check, const QString &executable, const QString &root,
                      const QString &version)
{
    if (check(executable, root).version != version) {
        throw KIVError(QStringLiteral("Bun's signed receipt differs from its inventory. Refresh Runtimes."));
    }
}

BunCheck productionBunCheck()
{
    return checkWith(PrebuiltBunDownload::Configuration::production());
}

BunCheck bunCheck(const QString &origin, const QByteArray &publicKey)
{
    return checkWith({QUrl(origin), publicKey});
}

} // namespace kiv::ManagedRuntimePackages
