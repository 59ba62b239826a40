// The folders and files of an installed Bun, read so that a hostile or damaged tree (links
// swapped in, files replaced or rewritten while read) cannot pass for the signed package.
#include "core/packages/PrebuiltBunDownload.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include "core/foundation/FileDescriptor.h"
#include "core/foundation/KIVError.h"
#include "core/foundation/KIVPaths.h"
#include "core/foundation/SystemError.h"

namespace kiv::PrebuiltBunDownload {

namespace {

const QString cannotOpenRoot = QStringLiteral("Cannot open Bun's owned data directory.");
const QString notOwned =
    QStringLiteral("Bun directories must be owned by this user and not writable by other users.");
const QString unsafeComponent = QStringLiteral("Unsafe Bun directory component.");
const QString cannotCreate = QStringLiteral("Cannot create Bun's private directory.");
const QString missingOrLink = QStringLiteral("Bun's directory is missing or is a symbolic link.");
const QString cannotRead = QStringLiteral("Cannot read Bun's owned package file.");
const QString unsafeFile = QStringLiteral("Unsafe Bun package file.");
const QString changedWhileRead = QStringLiteral("Bun package changed during verification.");
const QString unsafePackageFolder = QStringLiteral("Unsafe Bun package directory.");
const QString inventoryTooLarge = QStringLiteral("Bun package inventory exceeds its limit.");

constexpr int deepestInventoryLevel = 11;
constexpr int largestInventoryEntryCount = 4'096;
constexpr std::int64_t largestInventoryBytes = 400'000'000;
constexpr int folderFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

/// The user's own, and writable by no one else.
bool isOwnedAndPrivate(const struct stat &status)
{
    return status.st_uid == getuid() && (status.st_mode & 022) == 0;
}

void requireOwnedFolder(const FileDescriptor &folder)
{
    struct stat status
    {};
    if (fstat(folder.get(), &status) != 0 || !S_ISDIR(status.st_mode) || !isOwnedAndPrivate(status)) {
        throw KIVError(notOwned);
    }
}

/// `path` absolute and clean, with the links in its existing part resolved. The part that does
/// not exist yet is kept as written, so a root about to be created resolves too.
QString resolvedPath(const QString &path)
{
    QString existing = QDir::cleanPath(QDir::current().absoluteFilePath(path));
    QStringList missing;
    for (;;) {
        const QString canonical = QFileInfo(existing).canonicalFilePath();
        if (!canonical.isEmpty() || existing == QLatin1String("/")) {
            missing.prepend(canonical.isEmpty() ? existing : canonical);
            return QDir::cleanPath(missing.join(QLatin1Char('/')));
        }
        const QFileInfo info(existing);
        missing.prepend(info.fileName());
        existing = info.path();
    }
}

bool sameStatus(const struct stat &first, const struct stat &second)
{
    return first.st_dev == second.st_dev && first.st_ino == second.st_ino &&
           first.st_mode == second.st_mode && first.st_nlink == second.st_nlink &&
           first.st_uid == second.st_uid && first.st_size == second.st_size &&
           first.st_mtim.tv_sec == second.st_mtim.tv_sec && first.st_mtim.tv_nsec == second.st_mtim.tv_nsec &&
           first.st_ctim.tv_sec == second.st_ctim.tv_sec && first.st_ctim.tv_nsec == second.st_ctim.tv_nsec;
}

} // namespace

QString ownedDirectory(const QString &root, const QStringList &components, bool create)
{
    QString result = resolvedPath(root);
    if (create) {
        KIVPaths::ensureDirectory(result);
    }
    FileDescriptor folder(open(QFile::encodeName(result).constData(), folderFlags));
    if (!folder.isOpen()) {
        throw KIVError(cannotOpenRoot);
    }
    requireOwnedFolder(folder);
    for (const QString &component : components) {
        if (!safePath(component) || component.contains(QLatin1Char('/'))) {
            throw KIVError(unsafeComponent);
        }
        const QByteArray name = QFile::encodeName(component);
        if (create && mkdirat(folder.get(), name.constData(), 0700) != 0 && errno != EEXIST) {
            throw KIVError(cannotCreate);
        }
        // Opened relative to the folder whose status was just proved, so nothing on the way can
        // be swapped for a link between the check and the use.
        FileDescriptor next(openat(folder.get(), name.constData(), folderFlags));
        if (!next.isOpen()) {
            throw KIVError(missingOrLink);
        }
        requireOwnedFolder(next);
        folder = std::move(next);
        result += QLatin1Char('/') + component;
    }
    return result;
}

QByteArray read(const QString &path, std::int64_t limit)
{
    return detail::read(path, limit, {});
}

QByteArray detail::read(const QString &path, std::int64_t limit, const std::function<void()> &whileOpen)
{
    const QByteArray encoded = QFile::encodeName(path);
    const FileDescriptor file(open(encoded.constData(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!file.isOpen()) {
        throw KIVError(cannotRead);
    }
    struct stat before
    {};
    if (fstat(file.get(), &before) != 0 || !S_ISREG(before.st_mode) || before.st_uid != getuid() ||
        before.st_nlink != 1 || (before.st_mode & 022) != 0 || before.st_size < 0 || before.st_size > limit) {
        throw KIVError(unsafeFile);
    }
    if (whileOpen) {
        whileOpen();
    }
    // One byte past the limit is enough to know the file grew.
    QByteArray bytes = file.readUpTo(limit + 1, path, before.st_size);
    if (bytes.size() > limit) {
        throw KIVError(changedWhileRead);
    }
    struct stat after
    {};
    struct stat atPath
    {};
    if (fstat(file.get(), &after) != 0 || lstat(encoded.constData(), &atPath) != 0 ||
        !sameStatus(before, after) || !sameStatus(after, atPath)) {
        throw KIVError(changedWhileRead);
    }
    return bytes;
}

FileInventory::Digests fileDigests(const QString &folder)
{
    static const FileInventory::Rules rules{
        .deepestLevel = deepestInventoryLevel,
        .largestEntryCount = largestInventoryEntryCount,
        .largestTotalBytes = largestInventoryBytes,
        .skippedTopLevelFile = QStringLiteral("receipt.json"),
        .acceptsFolder = isOwnedAndPrivate,
        .unsafeFolder = unsafePackageFolder,
        .tooManyEntries = inventoryTooLarge,
        .unreadableEntry = inventoryTooLarge,
        // A link or special file fails inside `read`, which opens nothing but regular files.
        .readFile = [](const QString &path, const struct stat &,
                       std::int64_t remaining) { return read(path, remaining); },
    };
    return FileInventory::digests(folder, rules);
}

} // namespace kiv::PrebuiltBunDownload
