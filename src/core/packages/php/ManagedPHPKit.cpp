#include "core/packages/php/ManagedPHPKit.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cmath>

#include <QFile>

#include <nlohmann/json.hpp>

#include "core/foundation/FileDescriptor.h"
#include "core/foundation/JsonQt.h"
#include "core/foundation/KIVError.h"
#include "core/foundation/Sha256.h"
#include "core/foundation/SystemError.h"
#include "core/packages/trust/JsonDecoding.h"

namespace kiv::ManagedPHPKit {

namespace {

const QString invalidFolder = QStringLiteral("Invalid PHP extension cache folder.");
const QString invalidContents = QStringLiteral("Invalid PHP extension cache contents.");
const QString tooLarge = QStringLiteral("The PHP extension cache exceeds its size limit.");

/// Read size of the streamed file digests.
constexpr qsizetype digestChunk = 1 << 20;

/// 2001-01-01 00:00:00 UTC in milliseconds since 1970.
constexpr qint64 referenceDateMilliseconds = 978'307'200'000;

/// Digests one entry that is not a folder: only a regular file of at most `remaining` bytes,
/// streamed through `buffer` so a large kit never costs its size in memory.
FileInventory::Rules::StreamedDigest digestKitFile(const QString &path, const struct stat &status,
                                                   std::int64_t remaining, QByteArray &buffer)
{
    if (S_ISLNK(status.st_mode)) {
        throw KIVError(invalidContents);
    }
    if (!S_ISREG(status.st_mode) || status.st_size < 0 || status.st_size > remaining) {
        throw KIVError(tooLarge);
    }
    // The entry may have been swapped since its status was read: never block on a pipe, and
    // judge the type of what was opened.
    const FileDescriptor file(
        open(QFile::encodeName(path).constData(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!file.isOpen()) {
        throwSystemError(errno, path);
    }
    struct stat opened = {};
    if (fstat(file.get(), &opened) != 0) {
        throwSystemError(errno, path);
    }
    if (!S_ISREG(opened.st_mode) || opened.st_size > remaining) {
        throw KIVError(tooLarge);
    }
    buffer.resize(digestChunk);
    Sha256 hash;
    std::int64_t total = 0;
    for (;;) {
        const qsizetype count = file.readSome(buffer.data(), buffer.size(), path);
        if (count == 0) {
            break;
        }
        total += count;
        // A file that grew past the budget after its size was read.
        if (total > remaining) {
            throw KIVError(tooLarge);
        }
        hash.add(QByteArrayView(buffer.constData(), count));
    }
    return {.hexDigest = QString::fromLatin1(hash.finish().toHex()), .byteCount = total};
}

} // namespace

double secondsSinceReferenceDate(const QDateTime &time)
{
    return static_cast<double>(time.toMSecsSinceEpoch() - referenceDateMilliseconds) / 1000.0;
}

QDateTime fromSecondsSinceReferenceDate(double seconds)
{
    // A few thousand years either way is already no receipt's time; far beyond, the milliseconds
    // overflow and a damaged record would read as a date millions of years back.
    constexpr double largestOffset = 1e11;
    if (!std::isfinite(seconds) || std::abs(seconds) > largestOffset) {
        throw nlohmann::json::out_of_range::create(406, "The receipt's time is out of range.", nullptr);
    }
    return QDateTime::fromMSecsSinceEpoch(referenceDateMilliseconds + qRound64(seconds * 1000.0), Qt::UTC);
}

void to_json(nlohmann::json &json, const Receipt &receipt)
{
    json = nlohmann::json{
        {"recipe", receipt.recipe},
        {"version", receipt.version},
        {"architecture", receipt.architecture},
        {"builtAt", secondsSinceReferenceDate(receipt.builtAt)},
        {"files", JsonDecoding::stringObject(receipt.files)},
    };
    if (receipt.signedManifest) {
        json["signedManifest"] = receipt.signedManifest->toBase64().toStdString();
    }
    if (receipt.packageID) {
        json["packageID"] = *receipt.packageID;
    }
}

void from_json(const nlohmann::json &json, Receipt &receipt)
{
    receipt.recipe = JsonDecoding::integer(json, "recipe");
    receipt.version = JsonDecoding::string(json, "version");
    receipt.architecture = JsonDecoding::string(json, "architecture");
    const nlohmann::json &builtAt = json.at("builtAt");
    if (!builtAt.is_number()) {
        throw nlohmann::json::type_error::create(302, "builtAt must be a number", &builtAt);
    }
    receipt.builtAt = fromSecondsSinceReferenceDate(builtAt.get<double>());
    receipt.files = JsonDecoding::stringMap(json, "files");
    receipt.signedManifest.reset();
    receipt.packageID.reset();
    if (json.contains("signedManifest")) {
        receipt.signedManifest = JsonDecoding::base64Bytes(json, "signedManifest");
    }
    if (json.contains("packageID")) {
        receipt.packageID = JsonDecoding::string(json, "packageID");
    }
}

QByteArray encode(const Receipt &receipt)
{
    return QByteArray::fromStdString(nlohmann::json(receipt).dump());
}

Receipt decodeReceipt(const QByteArray &bytes)
{
    return nlohmann::json::parse(bytes.constBegin(), bytes.constEnd()).get<Receipt>();
}

FileInventory::Digests fileDigests(const QString &folder)
{
    // One buffer for every file of the walk.
    QByteArray buffer;
    const FileInventory::Rules rules{
        .deepestLevel = 11,
        .largestEntryCount = 4'096,
        .largestTotalBytes = 400'000'000,
        .skippedTopLevelFile = QStringLiteral("receipt.json"),
        .unsafeFolder = invalidFolder,
        .tooManyEntries = invalidContents,
        // An entry that vanished between the listing and its status.
        .unreadableEntry = invalidContents,
        .digestFile =
            [&buffer](const QString &path, const struct stat &status, std::int64_t remaining) {
                return digestKitFile(path, status, remaining, buffer);
            },
    };
    // A start folder that does not exist is the platform's error, not a damaged cache.
    struct stat status = {};
    if (lstat(QFile::encodeName(folder).constData(), &status) != 0) {
        throwSystemError(errno, folder);
    }
    return FileInventory::digests(folder, rules);
}

} // namespace kiv::ManagedPHPKit
