#include "core/packages/services/ServicePackageFiles.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <set>
#include <utility>

#include <QDir>
#include <QFile>
#include <QSet>

#include "core/foundation/BackgroundWork.h"
#include "core/foundation/FileDescriptor.h"
#include "core/foundation/KIVError.h"
#include "core/foundation/KIVPaths.h"
#include "core/foundation/OwnedTree.h"
#include "core/foundation/Sha256.h"
#include "core/foundation/SystemError.h"
#include "core/packages/archives/FileInventory.h"
#include "core/packages/archives/ProgramCheck.h"
#include "core/packages/archives/TrustedExtraction.h"
#include "platform/host/HostPlatform.h"

namespace kiv::ServicePackageFiles {

namespace {

using PrebuiltServiceDownload::Package;

const QString outsideRoot = QStringLiteral("The service runtime directory is outside KIV's folder.");
const QString replacedFolder =
    QStringLiteral("A service runtime folder was replaced with a symbolic link or file.");
const QString notOwnedFolder =
    QStringLiteral("A service runtime folder is not owned by this user or is writable by other users.");
const QString listingTooLarge = QStringLiteral("The service archive listing exceeds its size limit.");
const QString inconsistentEntries =
    QStringLiteral("The service archive has too many or inconsistent entries.");
const QString unsafeEntry =
    QStringLiteral("The service archive contains a link, unsafe path, duplicate or excessive expanded data.");
const QString notGzipTar = QStringLiteral("The service archive is not a gzip-compressed tar archive.");
const QString unexpectedDirectory = QStringLiteral("The service archive contains an unexpected directory.");
const QString outsideInventory =
    QStringLiteral("The service archive contains a file outside its signed inventory.");
const QString inventoryMismatch =
    QStringLiteral("The service archive does not match its signed file inventory.");
const QString unreadablePermissions = QStringLiteral("The service file permissions could not be read.");
const QString unreadablePackage = QStringLiteral("The service package could not be read.");
const QString tooManyFiles = QStringLiteral("The service package contains too many files.");
const QString symbolicLink = QStringLiteral("The service package contains a symbolic link.");
const QString unsafeFile = QStringLiteral("The service package contains an unsafe or oversized file.");
const QString unexpectedFile = QStringLiteral("The service package contains an unexpected file.");
const QString changedFiles =
    QStringLiteral("The service package contains changed or missing files. Its executables were not run.");
const QString missingEntrypoint =
    QStringLiteral("The service package is missing an executable server or client.");
const QString foreignEntrypoint =
    QStringLiteral("The service package contains a server or client that is not a native program for "
                   "this computer.");

constexpr qsizetype largestListingBytes = 32'000'000;
constexpr qsizetype largestEntryCount = 150'000;
constexpr std::int64_t largestExpandedBytes = 6'442'450'944;
constexpr qsizetype chunkSize = 1'048'576;
/// Paths are at most 1,023 bytes, so no package can nest deeper than this.
constexpr int deepestLevel = 512;

/// lstat, with a missing entry reported as nothing rather than as an error.
std::optional<struct stat> statusOf(const QString &path)
{
    struct stat status = {};
    if (lstat(QFile::encodeName(path).constData(), &status) != 0) {
        if (errno == ENOENT) {
            return std::nullopt;
        }
        throwSystemError(errno, path);
    }
    return status;
}

/// Every folder that holds a file of the inventory, at any depth, as a relative path.
QSet<QString> foldersOf(const std::map<QString, QString> &files)
{
    QSet<QString> folders;
    for (const auto &[path, digest] : files) {
        for (qsizetype slash = path.indexOf(u'/'); slash >= 0; slash = path.indexOf(u'/', slash + 1)) {
            folders.insert(path.first(slash));
        }
    }
    return folders;
}

/// A decimal integer with an optional sign, as tar prints sizes.
std::optional<std::int64_t> parseSize(QStringView text)
{
    bool negative = false;
    if (!text.isEmpty() && (text.front() == u'+' || text.front() == u'-')) {
        negative = text.front() == u'-';
        text = text.sliced(1);
    }
    if (text.isEmpty()) {
        return std::nullopt;
    }
    std::int64_t value = 0;
    for (const QChar character : text) {
        if (character < u'0' || character > u'9') {
            return std::nullopt;
        }
        const int digit = character.unicode() - u'0';
        if (value > (INT64_MAX - digit) / 10) {
            return std::nullopt;
        }
        value = value * 10 + digit;
    }
    return negative ? -value : value;
}

using StreamedDigest = FileInventory::Rules::StreamedDigest;

/// Digests what the descriptor yields, chunk by chunk. With a `limit`, reading more than that
/// many bytes (a file that grew) is refused as oversized.
StreamedDigest digestDescriptor(const FileDescriptor &descriptor, const QString &path,
                                std::optional<std::int64_t> limit, QByteArray &buffer,
                                const CancellationToken &cancel)
{
    buffer.resize(chunkSize);
    Sha256 hash;
    std::int64_t total = 0;
    for (;;) {
        const qsizetype count = descriptor.readSome(buffer.data(), buffer.size(), path);
        if (count == 0) {
            break;
        }
        cancel.throwIfCancelled();
        total += count;
        if (limit && total > *limit) {
            throw KIVError(unsafeFile);
        }
        hash.add(QByteArrayView(buffer.constData(), count));
    }
    return StreamedDigest{.hexDigest = QString::fromLatin1(hash.finish().toHex()), .byteCount = total};
}

/// The whole program, read through a descriptor that cannot follow a link, and only while it
/// stays the regular file its status described.
/// The ELF check of a listed program, on the very file that was examined (mapped, never read
/// whole: a server program can be a hundred megabytes).
void checkProgram(const QString &path, const struct stat &status, const QString &architecture)
{
    const FileDescriptor file(
        open(QFile::encodeName(path).constData(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!file.isOpen()) {
        throwSystemError(errno, path);
    }
    struct stat opened = {};
    if (fstat(file.get(), &opened) != 0 || opened.st_dev != status.st_dev || opened.st_ino != status.st_ino ||
        !S_ISREG(opened.st_mode) || opened.st_size > largestExpandedBytes) {
        // A file that changed since it was listed is judged like a foreign program.
        throw KIVError(foreignEntrypoint);
    }
    try {
        ProgramCheck::validateOpened(file.get(), opened, path, architecture, false);
    } catch (const KIVError &) {
        throw KIVError(foreignEntrypoint);
    }
}

void tamePermissions(const QString &destination, const std::map<QString, QString> &files)
{
    for (const auto &[relative, digest] : files) {
        const QString path = destination + u'/' + relative;
        struct stat status = {};
        if (lstat(QFile::encodeName(path).constData(), &status) != 0) {
            throwSystemError(errno, path);
        }
        if (!S_ISREG(status.st_mode)) {
            throw KIVError(unreadablePermissions);
        }
        // No write access for others, no set-id or sticky bit, whatever the archive stored.
        if (chmod(QFile::encodeName(path).constData(), status.st_mode & 0755) != 0) {
            throwSystemError(errno, path);
        }
    }
}

} // namespace

QCoro::Task<> extract(QString archive, QString destination, Package package, CancellationToken cancel)
{
    // The destination is new and private; a folder already there could hold anything.
    if (mkdir(QFile::encodeName(destination).constData(), 0700) != 0) {
        throwSystemError(errno, destination);
    }
    std::function<void(QStringView, QStringView)> checkListing = [package](QStringView names,
                                                                           QStringView details) {
        if (names.toUtf8().size() >= largestListingBytes || details.toUtf8().size() >= largestListingBytes) {
            throw KIVError(listingTooLarge);
        }
        validateArchive(names, details, package);
    };
    const TrustedExtraction::ExtractionLimits limits{
        .largestEntryCount = largestEntryCount,
        .largestListingBytes = largestListingBytes,
        .listingTimeout = 180,
        .extractionTimeout = 240,
    };
    // The shared proof speaks of this package as the archive rules above do.
    const TrustedExtraction::ArchiveSentences sentences{
        .tooManyEntries = inconsistentEntries,
        .unsafePaths = unsafeEntry,
        .duplicatePaths = unsafeEntry,
        .unsafeEntry = unsafeEntry,
        .notGzipTar = notGzipTar,
        .destinationReplaced = replacedFolder,
        .unreadable = QStringLiteral("The service archive could not be unpacked."),
        .unsafeLink = unsafeEntry,
    };
    co_await TrustedExtraction::extract(archive, destination, largestExpandedBytes, cancel,
                                        std::move(checkListing), limits, sentences);
    cancel.throwIfCancelled();
    auto tame = [destination, files = package.files] { tamePermissions(destination, files); };
    co_await runInBackground(std::move(tame));
}

void validateArchive(QStringView names, QStringView details, const Package &package)
{
    const QList<QStringView> nameLines = names.split(u'\n', Qt::SkipEmptyParts);
    const QList<QStringView> detailLines = details.split(u'\n', Qt::SkipEmptyParts);
    if (nameLines.isEmpty() || nameLines.size() != detailLines.size() ||
        nameLines.size() > largestEntryCount) {
        throw KIVError(inconsistentEntries);
    }
    const QSet<QString> allowedFolders = foldersOf(package.files);
    QSet<QString> seen;
    seen.reserve(nameLines.size());
    std::set<QString> filesSeen;
    std::int64_t total = 0;
    for (qsizetype index = 0; index < nameLines.size(); ++index) {
        const QStringView detail = detailLines[index];
        const bool isFolder = detail.startsWith(u'd');
        QStringView name = nameLines[index];
        if (name.startsWith(u"./")) {
            name = name.sliced(2);
        }
        if (isFolder && name.endsWith(u'/')) {
            name.chop(1);
        }
        if (isFolder && name.isEmpty() && nameLines[index] == u"./") {
            continue; // the archive's own top folder
        }
        const QString path = name.toString();
        if (!PrebuiltServiceDownload::safePath(path) || seen.contains(path) ||
            (!isFolder && !detail.startsWith(u'-'))) {
            throw KIVError(unsafeEntry);
        }
        const QList<QStringView> fields = detail.split(u' ', Qt::SkipEmptyParts);
        const std::optional<std::int64_t> size = fields.size() >= 9 ? parseSize(fields[4]) : std::nullopt;
        if (!size || *size < 0 || *size > largestExpandedBytes - total) {
            throw KIVError(unsafeEntry);
        }
        total += *size;
        seen.insert(path);
        if (isFolder) {
            if (!allowedFolders.contains(path) || package.files.contains(path)) {
                throw KIVError(unexpectedDirectory);
            }
            continue;
        }
        if (!package.files.contains(path)) {
            throw KIVError(outsideInventory);
        }
        filesSeen.insert(path);
    }
    if (filesSeen.size() != package.files.size()) {
        throw KIVError(inventoryMismatch);
    }
}

void verify(const QString &folder, const Package &package, const CancellationToken &cancel)
{
    requireDirectory(folder, folder);
    // requireDirectory refused "." and "..", so cleaning changes nothing but doubled slashes.
    const QString base = QDir::cleanPath(QDir::current().absoluteFilePath(folder));
    const QString prefix = base + u'/';
    QByteArray buffer;
    FileInventory::Rules rules{
        .deepestLevel = deepestLevel,
        .largestEntryCount = largestEntryCount,
        .largestTotalBytes = largestExpandedBytes,
        .unsafeFolder = replacedFolder,
        .tooManyEntries = tooManyFiles,
        .unreadableEntry = unreadablePackage,
    };
    rules.digestFile = [&](const QString &path, const struct stat &status, std::int64_t remaining) {
        cancel.throwIfCancelled();
        if (S_ISLNK(status.st_mode)) {
            throw KIVError(symbolicLink);
        }
        if (!S_ISREG(status.st_mode) || status.st_nlink != 1 || status.st_size < 0 ||
            status.st_size > remaining) {
            throw KIVError(unsafeFile);
        }
        // The walk never follows a link, so the path lies below the folder exactly as spelt.
        const QString relative = path.sliced(prefix.size());
        if (!PrebuiltServiceDownload::safePath(relative) || !package.files.contains(relative)) {
            throw KIVError(unexpectedFile);
        }
        const FileDescriptor file(
            open(QFile::encodeName(path).constData(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
        if (!file.isOpen()) {
            if (errno == ELOOP) {
                throw KIVError(symbolicLink);
            }
            throwSystemError(errno, path);
        }
        struct stat opened = {};
        if (fstat(file.get(), &opened) != 0 || opened.st_dev != status.st_dev ||
            opened.st_ino != status.st_ino || !S_ISREG(opened.st_mode) || opened.st_nlink != 1) {
            throw KIVError(unsafeFile);
        }
        return digestDescriptor(file, path, remaining, buffer, cancel);
    };
    const FileInventory::Digests found = FileInventory::digests(base, rules);
    if (found != package.files) {
        throw KIVError(changedFiles);
    }
}

void validateEntrypoints(const QString &folder, const Package &package)
{
    std::set<QString> programs{package.executable};
    if (package.clients) {
        for (const auto &[name, path] : *package.clients) {
            programs.insert(path);
        }
    }
    const QString architecture = ProgramCheck::executableArchitecture(HostPlatform::current().architecture);
    for (const QString &relative : programs) {
        const QString path = folder + u'/' + relative;
        const std::optional<struct stat> status = statusOf(path);
        if (!status) {
            throwSystemError(ENOENT, path);
        }
        if (!S_ISREG(status->st_mode) || access(QFile::encodeName(path).constData(), X_OK) != 0) {
            throw KIVError(missingEntrypoint);
        }
        checkProgram(path, *status, architecture);
    }
}

namespace {

const OwnedTree::Sentences &folderSentences()
{
    static const OwnedTree::Sentences sentences{
        .notOwned = notOwnedFolder,
        .linkOrFile = replacedFolder,
    };
    return sentences;
}

} // namespace

void createDirectory(const QString &folder, const QString &root)
{
    const QStringList components = OwnedTree::componentsBelow(folder, root, outsideRoot);
    OwnedTree::directory(root, components, {.create = true, .rootLinks = OwnedTree::RootLinks::refuse},
                         folderSentences());
}

void requireDirectory(const QString &folder, const QString &root)
{
    const QStringList components = OwnedTree::componentsBelow(folder, root, outsideRoot);
    OwnedTree::directory(root, components, {.create = false, .rootLinks = OwnedTree::RootLinks::refuse},
                         folderSentences());
}

QString digest(const QString &file, const CancellationToken &cancel)
{
    // Never blocks on a pipe put in the file's place, and judges what was opened, not the name.
    const FileDescriptor descriptor(
        open(QFile::encodeName(file).constData(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!descriptor.isOpen()) {
        throwSystemError(errno, file);
    }
    struct stat status = {};
    if (fstat(descriptor.get(), &status) != 0) {
        throwSystemError(errno, file);
    }
    if (!S_ISREG(status.st_mode)) {
        throw KIVError(unreadablePackage);
    }
    QByteArray buffer;
    return digestDescriptor(descriptor, file, std::nullopt, buffer, cancel).hexDigest;
}

} // namespace kiv::ServicePackageFiles
