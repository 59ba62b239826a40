#include "core/php/ManagedPHPExtensionSupport.h"

#include <map>

#include "core/foundation/KIVError.h"
#include "core/packages/php/PHPReleaseCompatibility.h"
#include "core/packages/php/PHPTreeProfile.h"
#include "core/packages/php/PrebuiltPHPDownload.h"
#include "core/software/RuntimeInstallation.h"

namespace kiv::ManagedPHPExtensionSupport {

ManagedPHPKit::Receipt verifyReceipt(const QString &kit, const RuntimeInstallation &runtime)
{
    const ManagedPHPKit::Receipt receipt =
        ManagedPHPKit::decodeReceipt(PrebuiltPHPDownload::receiptData(kit + QStringLiteral("/receipt.json")));
    const KIVError failed(QStringLiteral("The PHP extension kit failed verification. Download it again."));
    if (!isCurrent(receipt, runtime)) {
        throw failed;
    }
    if (ManagedPHPKit::fileDigests(kit) != receipt.files) {
        throw failed;
    }
    if (!receipt.files.contains(QStringLiteral("bin/php")) ||
        !receipt.files.contains(QStringLiteral("bin/php-fpm"))) {
        throw failed;
    }
    const std::optional<PHPReleaseCompatibility::Profile> profile = PHPTreeProfile::read(kit);
    const std::map<QString, QString> modules =
        PHPReleaseCompatibility::moduleVersions(runtime.version, PHPReleaseCompatibility::buildOf(profile),
                                                PHPReleaseCompatibility::leftOutModules(profile));
    for (const auto &[name, version] : modules) {
        if (!receipt.files.contains(QStringLiteral("modules/") + name + QStringLiteral(".so"))) {
            throw failed;
        }
    }
    if (modules.contains(QStringLiteral("spx"))) {
        const auto asset = receipt.files.lower_bound(QStringLiteral("web-ui/"));
        if (asset == receipt.files.end() || !asset->first.startsWith(QLatin1String("web-ui/"))) {
            throw failed;
        }
    }
    return receipt;
}

} // namespace kiv::ManagedPHPExtensionSupport
