// The folders and files of an installed Bun, read so that a hostile or damaged tree (links
// swapped in, files replaced or rewritten while read) cannot pass for the signed package.
#include "core/packages/bun/PrebuiltBunDownload.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include <QFile>

#include "core/foundation/FileDescriptor.h"
#include "core/foundation/KIVError.h"
#include "core/foundation/OwnedTree.h"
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

const OwnedTree::FileSentences &fileSentences()
{
    static const OwnedTree::FileSentences sentences{
        .cannotRead = cannotRead,
        .unsafeFile = unsafeFile,
        .changedWhileRead = changedWhileRead,
    };
    return sentences;
}

} // namespace

QString ownedDirectory(const QString &root, const QStringList &components, bool create)
{
    for (const QString &component : components) {
        if (!safePath(component) || component.contains(QLatin1Char('/'))) {
            throw KIVError(unsafeComponent);
        }
    }
    static const OwnedTree::Sentences sentences{
        .notOwned = notOwned,
        .linkOrFile = missingOrLink,
        .missing = missingOrLink,
        .cannotOpenRoot = cannotOpenRoot,
        .cannotCreate = cannotCreate,
        .unsafeComponent = unsafeComponent,
    };
    return OwnedTree::directory(root, components, {.create = create}, sentences);
}

QByteArray read(const QString &path, std::int64_t limit)
{
    return OwnedTree::readFile(path, limit, fileSentences());
}

QByteArray detail::read(const QString &path, std::int64_t limit, const std::function<void()> &whileOpen)
{
    return OwnedTree::readFile(path, limit, fileSentences(), whileOpen);
}

FileInventory::Digests fileDigests(const QString &folder)
{
    // One buffer for every file: a 100 MB program must not cost 100 MB before each run.
    QByteArray buffer;
    const FileInventory::Rules rules{
        .deepestLevel = deepestInventoryLevel,
        .largestEntryCount = largestInventoryEntryCount,
        .largestTotalBytes = largestInventoryBytes,
        .skippedTopLevelFile = QStringLiteral("receipt.json"),
        .acceptsFolder = OwnedTree::isOwnedAndPrivate,
        .unsafeFolder = unsafePackageFolder,
        .tooManyEntries = inventoryTooLarge,
        .unreadableEntry = inventoryTooLarge,
        // A link or special file fails inside `digestFile`, which opens nothing but regular files.
        .digestFile =
            [&buffer](const QString &path, const struct stat &, std::int64_t remaining) {
                const OwnedTree::FileDigest digest =
                    OwnedTree::digestFile(path, remaining, buffer, fileSentences());
                return FileInventory::Rules::StreamedDigest{.hexDigest = digest.hexDigest,
                                                            .byteCount = digest.byteCount};
            },
    };
    return FileInventory::digests(folder, rules);
}

} // namespace kiv::PrebuiltBunDownload
