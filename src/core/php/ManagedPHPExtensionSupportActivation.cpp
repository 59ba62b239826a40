// Making a verified kit the engine of a managed runtime by one folder exchange.
#include "core/php/ManagedPHPExtensionSupport.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>

#include <QFile>
#include <QUuid>

#include "core/foundation/CanonicalPath.h"
#include "core/foundation/FileCommit.h"
#include "core/foundation/FolderEntries.h"
#include "core/foundation/KIVError.h"
#include "core/foundation/Sha256.h"
#include "core/foundation/SystemError.h"
#include "core/packages/php/PrebuiltPHPDownload.h"
#include "core/php/PHPConfiguration.h"

namespace kiv::ManagedPHPExtensionSupport {

namespace {

namespace fs = std::filesystem;

const QString installedReceipt = QStringLiteral("marlo-extensions.json");
const QString licensesDiffer = QStringLiteral("The PHP licenses differ from the verified package.");

fs::path nativePath(const QString &path)
{
    return fs::path(QFile::encodeName(path).toStdString());
}

bool exists(const QString &path)
{
    struct stat status = {};
    return stat(QFile::encodeName(path).constData(), &status) == 0;
}

/// The receipt's entries under "licenses/", without that prefix.
FileInventory::Digests licenseEntries(const ManagedPHPKit::Receipt &receipt)
{
    static const QString prefix = QStringLiteral("licenses/");
    FileInventory::Digests entries;
    for (const auto &[path, digest] : receipt.files) {
        if (path.startsWith(prefix)) {
            entries.emplace(path.sliced(prefix.size()), digest);
        }
    }
    return entries;
}

/// Removes a staging or recovery folder; a folder that is not there is fine.
void removeQuietly(const QString &path) noexcept
{
    std::error_code ignored;
    fs::remove_all(nativePath(path), ignored);
}

/// The sentence for a copy into the staged engine that failed.
[[noreturn]] void refuseCopy(const fs::filesystem_error &error, const QString &from)
{
    const QString subject = error.path1().empty() ? from : QFile::decodeName(error.path1().c_str());
    throw KIVError(QStringLiteral("KIV could not copy %1 to prepare the new PHP engine: %2.")
                       .arg(subject, QString::fromStdString(error.code().message())));
}

/// A copy of the folder `from` with everything in it at `to`. Links are copied as links, never
/// followed: the live engine may hold links (a versioned name for a program, one that points
/// nowhere), and the staged engine must hold the same.
void copyFolder(const QString &from, const QString &to)
{
    try {
        fs::copy(nativePath(from), nativePath(to),
                 fs::copy_options::recursive | fs::copy_options::copy_symlinks);
    } catch (const fs::filesystem_error &error) {
        refuseCopy(error, from);
    }
}

/// A copy of a file with its bytes, made executable for everyone and writable by the owner only.
void replaceProgram(const QString &from, const QString &to)
{
    try {
        fs::remove(nativePath(to));
        fs::copy_file(nativePath(from), nativePath(to));
        fs::permissions(nativePath(to), fs::perms(0755));
    } catch (const fs::filesystem_error &error) {
        refuseCopy(error, from);
    }
}

/// When the folder's metadata last changed: a rename into a recovery name counts.
std::int64_t changeTime(const QString &path)
{
    struct stat status = {};
    if (lstat(QFile::encodeName(path).constData(), &status) != 0) {
        return 0;
    }
    return static_cast<std::int64_t>(status.st_ctim.tv_sec) * 1'000'000'000 + status.st_ctim.tv_nsec;
}

/// Every ".previous-engine-" folder of the runtime, newest first.
QStringList allRecoveryEngineFolders(const QString &runtimeDirectory)
{
    QStringList names;
    try {
        names = folderEntryNames(runtimeDirectory);
    } catch (const std::exception &) {
        return {};
    }
    std::vector<std::pair<std::int64_t, QString>> folders;
    for (const QString &name : names) {
        const QString path = runtimeDirectory + QLatin1Char('/') + name;
        struct stat status = {};
        if (name.startsWith(previousEnginePrefix) &&
            lstat(QFile::encodeName(path).constData(), &status) == 0 && S_ISDIR(status.st_mode)) {
            folders.emplace_back(changeTime(path), path);
        }
    }
    std::stable_sort(folders.begin(), folders.end(),
                     [](const auto &a, const auto &b) { return a.first > b.first; });
    QStringList paths;
    for (const auto &[time, path] : folders) {
        paths << path;
    }
    return paths;
}

/// Keeps the newest recovery engines with their notices and removes the rest, also what
/// interrupted activations left behind. Best effort: a folder that cannot be removed stays.
void pruneRecoveryFolders(const QString &runtimeDirectory)
{
    const QStringList engines = allRecoveryEngineFolders(runtimeDirectory);
    QStringList keptSuffixes;
    for (qsizetype index = 0; index < engines.size(); ++index) {
        const QString suffix = lastPathComponent(engines[index]).sliced(previousEnginePrefix.size());
        if (index < keptRecoveryEngines) {
            keptSuffixes << suffix;
        } else {
            removeQuietly(engines[index]);
        }
    }
    QStringList names;
    try {
        names = folderEntryNames(runtimeDirectory);
    } catch (const std::exception &) {
        return;
    }
    for (const QString &name : names) {
        if (name.startsWith(previousLicensesPrefix) &&
            !keptSuffixes.contains(name.sliced(previousLicensesPrefix.size()))) {
            removeQuietly(runtimeDirectory + QLatin1Char('/') + name);
        }
    }
}

} // namespace

DirectoryIdentity DirectoryIdentity::of(const QString &folder)
{
    struct stat status = {};
    if (lstat(QFile::encodeName(folder).constData(), &status) != 0 || !S_ISDIR(status.st_mode) ||
        status.st_uid != getuid()) {
        throw KIVError(
            QStringLiteral("The PHP engine or license folder is no longer owned by this account."));
    }
    return {.device = status.st_dev, .inode = static_cast<std::uint64_t>(status.st_ino)};
}

std::optional<LicenseState> licenseState(const QString &folder)
{
    struct stat status = {};
    if (lstat(QFile::encodeName(folder).constData(), &status) != 0) {
        if (errno == ENOENT) {
            return std::nullopt;
        }
        throwSystemError(errno, folder);
    }
    const DirectoryIdentity identity = DirectoryIdentity::of(folder);
    return LicenseState{.identity = identity, .files = ManagedPHPKit::fileDigests(folder)};
}

void exchangeDirectories(const QString &first, const QString &second)
{
    const bool hasFirst = exists(first);
    const bool hasSecond = exists(second);
    if (hasFirst && hasSecond) {
        FileCommit::exchange(first, second);
    } else if (hasSecond) {
        FileCommit::renameNoReplace(second, first);
    } else if (hasFirst) {
        FileCommit::renameNoReplace(first, second);
    }
}

bool isActive(const ManagedPHPKit::Receipt &receipt, const QString &bin)
{
    const QString installedPath = bin + QLatin1Char('/') + installedReceipt;
    struct stat status = {};
    if (lstat(QFile::encodeName(installedPath).constData(), &status) != 0 && errno == ENOENT) {
        return false;
    }
    const ManagedPHPKit::Receipt installed =
        ManagedPHPKit::decodeReceipt(PrebuiltPHPDownload::receiptData(installedPath));
    if (installed.recipe != receipt.recipe || installed.version != receipt.version ||
        installed.files != receipt.files || installed.packageID != receipt.packageID) {
        return false;
    }
    const FileInventory::Digests licenses = licenseEntries(receipt);
    if (!licenses.empty()) {
        const QString runtimeDirectory = bin.left(bin.lastIndexOf(QLatin1Char('/')));
        const std::optional<LicenseState> state =
            licenseState(runtimeDirectory + QStringLiteral("/licenses"));
        if (!state || state->files != licenses) {
            return false;
        }
    }
    for (const QString &program : {QStringLiteral("php"), QStringLiteral("php-fpm")}) {
        const auto expected = receipt.files.find(QStringLiteral("bin/") + program);
        QFile file(bin + QLatin1Char('/') + program);
        if (!file.open(QIODevice::ReadOnly)) {
            throwSystemError(errno == 0 ? EIO : errno, file.fileName());
        }
        Sha256 digest;
        while (!file.atEnd()) {
            digest.add(file.read(1 << 20));
        }
        if (expected == receipt.files.end() ||
            QString::fromLatin1(digest.finish().toHex()) != expected->second) {
            return false;
        }
    }
    return true;
}

QStringList recoveryEngineFolders(const QString &runtimeDirectory)
{
    return allRecoveryEngineFolders(runtimeDirectory).mid(0, keptRecoveryEngines);
}

void activate(const QString &kitBin, const std::optional<QString> &kitLicenses,
              const ManagedPHPKit::Receipt &receipt, const QString &runtimeDirectory,
              const CancellationToken &cancel)
{
    const QString engine = runtimeDirectory + QStringLiteral("/bin");
    const QString notices = runtimeDirectory + QStringLiteral("/licenses");
    const QString suffix = QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper();
    const QString stagedEngine = runtimeDirectory + QLatin1Char('/') + previousEnginePrefix + suffix;
    const QString stagedNotices = runtimeDirectory + QLatin1Char('/') + previousLicensesPrefix + suffix;

    const std::optional<LicenseState> before = licenseState(notices);
    bool noticesExchanged = false;
    try {
        copyFolder(engine, stagedEngine);
        for (const QString &program : {QStringLiteral("php"), QStringLiteral("php-fpm")}) {
            replaceProgram(kitBin + QLatin1Char('/') + program, stagedEngine + QLatin1Char('/') + program);
        }
        PHPConfiguration::writePrivate(ManagedPHPKit::encode(receipt),
                                       stagedEngine + QLatin1Char('/') + installedReceipt);
        if (kitLicenses) {
            const FileInventory::Digests expected = licenseEntries(receipt);
            if (expected.empty() || ManagedPHPKit::fileDigests(*kitLicenses) != expected) {
                throw KIVError(licensesDiffer);
            }
            copyFolder(*kitLicenses, stagedNotices);
            if (ManagedPHPKit::fileDigests(stagedNotices) != expected) {
                throw KIVError(QStringLiteral("The staged PHP licenses failed verification."));
            }
        }
        cancel.throwIfCancelled();
        if (licenseState(notices) != before) {
            throw KIVError(
                QStringLiteral("The PHP licenses changed independently. Their newer files were preserved."));
        }
        if (kitLicenses) {
            exchangeDirectories(notices, stagedNotices);
            noticesExchanged = true;
        }
        // The commit: readers of "bin" see the whole old engine or the whole new one.
        FileCommit::exchange(stagedEngine, engine);
    } catch (...) {
        if (noticesExchanged) {
            try {
                exchangeDirectories(notices, stagedNotices);
            } catch (const std::exception &error) {
                throw KIVError(
                    QStringLiteral(
                        "The previous PHP licenses could not be restored. Recovery files were preserved. ") +
                    describeError(error));
            }
        }
        removeQuietly(stagedEngine);
        removeQuietly(stagedNotices);
        throw;
    }
    pruneRecoveryFolders(runtimeDirectory);
}

} // namespace kiv::ManagedPHPExtensionSupport
