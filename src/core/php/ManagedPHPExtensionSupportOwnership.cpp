// Which runtimes are KIV's own managed runtimes.
#include "core/php/ManagedPHPExtensionSupport.h"

#include <sys/stat.h>

#include <cerrno>

#include <QFile>

#include "core/foundation/CanonicalPath.h"
#include "core/foundation/KIVError.h"
#include "core/foundation/SystemError.h"
#include "core/packages/php/PrebuiltPHPDownload.h"
#include "core/software/PHPRuntimeVersion.h"
#include "core/software/RuntimeInstallation.h"
#include "platform/host/HostPlatform.h"

namespace kiv::ManagedPHPExtensionSupport {

namespace {

bool isPlainFile(const QString &path)
{
    struct stat status = {};
    if (lstat(QFile::encodeName(path).constData(), &status) != 0) {
        throwSystemError(errno, path);
    }
    return S_ISREG(status.st_mode);
}

} // namespace

QString ownedDirectory(const RuntimeInstallation &installation, const DataRoot &root)
{
    const std::optional<PHPRuntimeVersion> version = PHPRuntimeVersion::parse(installation.version);
    if (installation.family != RuntimeFamily::php || installation.source != QLatin1String("KIV") ||
        !version || version->major < 8 || (version->major == 8 && version->minor < 2)) {
        throw KIVError(QStringLiteral(
            "Download a KIV-managed PHP version to install these extensions without Homebrew."));
    }
    const QString folder =
        standardizedPath(root.runtimeFamily(QStringLiteral("php")) + QLatin1Char('/') + installation.version);
    const QString php = folder + QStringLiteral("/bin/php");
    if (standardizedPath(installation.executablePath) != php || canonicalPath(php) != php ||
        canonicalPath(folder) != folder) {
        throw KIVError(QStringLiteral("This PHP executable is outside KIV's managed runtime folder."));
    }
    if (!isPlainFile(php) || !isPlainFile(folder + QStringLiteral("/bin/php-fpm"))) {
        throw KIVError(QStringLiteral("The managed PHP runtime is incomplete."));
    }
    return folder;
}

std::optional<QString> managedDirectory(const RuntimeInstallation &installation, const DataRoot &root)
{
    const QString php = root.runtimeFamily(QStringLiteral("php")) + QLatin1Char('/') + installation.version +
                        QStringLiteral("/bin/php");
    if (standardizedPath(installation.executablePath) != standardizedPath(php)) {
        return std::nullopt;
    }
    try {
        return ownedDirectory(installation, root);
    } catch (const std::exception &) {
        return std::nullopt;
    }
}

QString receiptArchitecture()
{
    return ManagedPHPInstaller::executableArchitecture(HostPlatform::current().architecture);
}

bool isCurrent(const ManagedPHPKit::Receipt &receipt, const RuntimeInstallation &installation)
{
    return receipt.recipe == ManagedPHPKit::currentRecipe && receipt.architecture == receiptArchitecture() &&
           receipt.version == installation.version;
}

bool hasCurrentRecipe(const RuntimeInstallation &installation, const DataRoot &root,
                      const std::optional<QString> &packageID)
{
    try {
        const QString folder = ownedDirectory(installation, root);
        const ManagedPHPKit::Receipt receipt = ManagedPHPKit::decodeReceipt(
            PrebuiltPHPDownload::receiptData(folder + QStringLiteral("/bin/marlo-extensions.json")));
        if (!isCurrent(receipt, installation)) {
            return false;
        }
        return !packageID || receipt.packageID == packageID;
    } catch (const std::exception &) {
        return false;
    }
}

} // namespace kiv::ManagedPHPExtensionSupport
