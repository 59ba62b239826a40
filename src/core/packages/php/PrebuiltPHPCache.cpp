// The PHP package cache: entries are verified again on every read and replaced in one step.
#include "core/packages/php/PrebuiltPHPDownload.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <system_error>

#include <QFile>

#include "core/foundation/DataRoot.h"
#include "core/foundation/FileCommit.h"
#include "core/foundation/FileDescriptor.h"
#include "core/foundation/FolderEntries.h"
#include "core/foundation/KIVError.h"
#include "core/foundation/OwnedTree.h"
#include "core/foundation/SystemError.h"
#include "core/packages/php/ManagedPHPInstaller.h"
#include "core/packages/php/ManagedPHPKit.h"
#include "core/software/PHPRuntimeVersion.h"
#include "core/software/RuntimeFamily.h"
#include "core/software/RuntimeProject.h"

namespace kiv::PrebuiltPHPDownload {

namespace {

const QString failedVerification =
    QStringLiteral("The cached PHP package failed verification. KIV will download it again.");

constexpr int largestListedNames = 512;

QString entryEnding()
{
    return QLatin1Char('-') + HostPlatform::current().architecture + QStringLiteral("-prebuilt-4");
}

bool exists(const QString &path)
{
    struct stat status = {};
    return lstat(QFile::encodeName(path).constData(), &status) == 0;
}

/// The first `limit` names in `folder`, hidden ones included; none when it cannot be listed.
QStringList firstNames(const QString &folder, int limit)
{
    try {
        return folderEntryNames(folder, limit);
    } catch (const std::system_error &) {
        return {};
    }
}

} // namespace

QStringList cacheComponents(const QString &root)
{
    const DataRoot dataRoot(root);
    return dataRoot.componentsOf(dataRoot.phpPackageCache());
}

QString cacheRoot(const QString &root)
{
    return DataRoot(root).phpPackageCache();
}

QString ownedFolder(const QString &root, const QStringList &components, bool create)
{
    static const OwnedTree::Sentences sentences{
        .notOwned =
            QStringLiteral("KIV's PHP folders must be owned by this user and not writable by other users."),
        .linkOrFile = QStringLiteral("A PHP folder in KIV's data folder is a symbolic link or a file."),
        .unsafeComponent = QStringLiteral("A PHP folder name is not a plain folder name."),
    };
    return OwnedTree::directory(root, components, {.create = create}, sentences);
}

QString cachePath(const QString &version, const QString &root)
{
    return cacheRoot(root) + QLatin1Char('/') + version + entryEnding();
}

QByteArray receiptData(const QString &path)
{
    struct stat status = {};
    if (lstat(QFile::encodeName(path).constData(), &status) != 0) {
        throwSystemError(errno, path);
    }
    if (!S_ISREG(status.st_mode)) {
        throw KIVError(QStringLiteral("The PHP receipt is not a regular file."));
    }
    return RuntimeProject::read(path, largestReceipt);
}

Kit cached(const QString &version, const QString &root, const Configuration &configuration)
{
    const QString entry = cachePath(version, root);
    ownedFolder(root, cacheComponents(root), false);
    const ManagedPHPKit::Receipt receipt =
        ManagedPHPKit::decodeReceipt(receiptData(entry + QStringLiteral("/receipt.json")));
    if (!receipt.signedManifest || !receipt.packageID) {
        throw KIVError(QStringLiteral("Download a signed KIV PHP package to continue."));
    }
    // A stored catalogue may have expired since: the packages it vouched for stay usable.
    const Manifest manifest =
        verify(*receipt.signedManifest, configuration, QDateTime::currentDateTimeUtc(), false);
    const auto listed =
        std::find_if(manifest.packages.begin(), manifest.packages.end(),
                     [&receipt](const Package &package) { return package.id == *receipt.packageID; });
    if (listed == manifest.packages.end()) {
        throw KIVError(failedVerification);
    }
    const Package &package = *listed;
    if (package.phpVersion != version || !compatible(package, HostPlatform::current()) ||
        receipt.recipe != package.recipe || receipt.version != version ||
        receipt.architecture != ManagedPHPInstaller::executableArchitecture(package.architecture) ||
        receipt.files != package.files) {
        throw KIVError(failedVerification);
    }
    if (ManagedPHPKit::fileDigests(entry) != package.files) {
        throw KIVError(failedVerification);
    }
    validateRuntimeProfile(entry, package);
    return Kit{.directory = entry, .package = package, .signedData = *receipt.signedManifest};
}

std::vector<Package> cachedPackages(const QString &root, const Configuration &configuration)
{
    const QString ending = entryEnding();
    std::vector<Package> packages;
    for (const QString &name : firstNames(cacheRoot(root), largestListedNames)) {
        if (!name.endsWith(ending)) {
            continue;
        }
        const QString version = name.chopped(ending.size());
        const std::optional<PHPRuntimeVersion> parsed = PHPRuntimeVersion::parse(version);
        if (!parsed || parsed->major < 8 || (parsed->major == 8 && parsed->minor < 2)) {
            continue;
        }
        try {
            packages.push_back(cached(version, root, configuration).package);
        } catch (...) {
            // An entry that does not verify is simply not offered; the next download replaces it.
        }
    }
    std::stable_sort(packages.begin(), packages.end(), [](const Package &first, const Package &second) {
        return compareVersions(RuntimeFamily::php, first.phpVersion, second.phpVersion) > 0;
    });
    return packages;
}

void requireNoInstalledRuntimeChanges(const Package &package, const QString &root)
{
    const QString receiptPath = DataRoot(root).runtimeVersion(QStringLiteral("php"), package.phpVersion) +
                                QStringLiteral("/bin/marlo-extensions.json");
    if (!exists(receiptPath)) {
        return; // no runtime of this version loads modules from the cache
    }
    bool samePackage = false;
    try {
        samePackage = ManagedPHPKit::decodeReceipt(receiptData(receiptPath)).files == package.files;
    } catch (...) {
        // A receipt that cannot be read cannot show that the runtime keeps its modules.
    }
    if (!samePackage) {
        throw KIVError(
            QStringLiteral("PHP %1 is installed from a different package of this version and still "
                           "uses its extensions. Remove PHP %1 before replacing its package.")
                .arg(package.phpVersion));
    }
}

Kit promote(const QString &stagedContents, const Package &package, const QString &root,
            const Configuration &configuration)
{
    requireNoInstalledRuntimeChanges(package, root);
    const QString entry = cachePath(package.phpVersion, root);
    const bool replacing = exists(entry);
    if (replacing) {
        FileCommit::exchange(stagedContents, entry);
    } else {
        FileCommit::renameNoReplace(stagedContents, entry);
    }
    try {
        return cached(package.phpVersion, root, configuration);
    } catch (...) {
        // The tree was proven in the staging folder, so this is rare (the cache changed under us,
        // or the configuration cannot vouch for it); the previous entry, if any, is still good.
        try {
            if (replacing) {
                FileCommit::exchange(stagedContents, entry);
            } else {
                FileCommit::renameNoReplace(entry, stagedContents);
            }
        } catch (...) {
            // Nothing better can be done; the verification error below is what the user needs.
        }
        throw;
    }
}

} // namespace kiv::PrebuiltPHPDownload
