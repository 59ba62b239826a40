#include "core/packages/archives/TrustedExtraction.h"

#include <sys/stat.h>

#include <cerrno>
#include <exception>
#include <filesystem>
#include <map>
#include <system_error>
#include <vector>

#include <QDateTime>
#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QList>
#include <QLocale>
#include <QSet>
#include <QStringDecoder>

#include "core/foundation/BackgroundWork.h"
#include "core/foundation/KIVError.h"
#include "core/foundation/KIVPaths.h"
#include "core/foundation/SystemError.h"
#include "core/packages/archives/ArchivePathTree.h"
#include "core/packages/archives/ArchiveTreeWriter.h"
#include "core/packages/archives/ExtractedModes.h"
#include "core/packages/archives/GzipTarFormat.h"
#include "core/packages/archives/GzipTarReader.h"
#include "core/software/PHPRuntimeVersion.h"

namespace kiv::TrustedExtraction {

namespace {

const QString malformedLink = QStringLiteral("An archive link is malformed.");
const QString linkPointsOutside =
    QStringLiteral("An archive link points outside its private build directory.");
const QString writesThroughLink = QStringLiteral("The archive writes files through a symbolic link.");
const QString existingLink =
    QStringLiteral("The archive would overwrite or traverse an existing symbolic link.");

const QString linkArrow = QStringLiteral(" -> ");

/// Fields of a verbose line before the path: mode, links, owner, group, size, and the three
/// of the date.
constexpr int fieldsBeforePath = 8;
constexpr int sizeField = 4;

QList<QStringView> linesOf(QStringView text)
{
    return text.split(QLatin1Char('\n'), Qt::SkipEmptyParts);
}

QList<QStringView> componentsOf(QStringView path)
{
    return path.split(QLatin1Char('/'), Qt::SkipEmptyParts);
}

bool hasUnsafeName(QStringView name)
{
    if (name.startsWith(QLatin1Char('/')) || name.contains(QLatin1Char('\\')) ||
        name.contains(QLatin1Char('\r'))) {
        return true;
    }
    for (QStringView component : componentsOf(name)) {
        if (component == QLatin1String("..")) {
            return true;
        }
    }
    return false;
}

/// A decimal signed 64-bit number: an optional sign, then digits only.
std::optional<std::int64_t> parseSize(QStringView text)
{
    bool negative = false;
    if (!text.isEmpty() && (text.front() == QLatin1Char('+') || text.front() == QLatin1Char('-'))) {
        negative = text.front() == QLatin1Char('-');
        text = text.mid(1);
    }
    if (text.isEmpty()) {
        return std::nullopt;
    }
    std::int64_t value = 0;
    for (QChar character : text) {
        if (character < QLatin1Char('0') || character > QLatin1Char('9')) {
            return std::nullopt;
        }
        const int digit = character.unicode() - '0';
        if (value > (INT64_MAX - digit) / 10) {
            return std::nullopt;
        }
        value = value * 10 + digit;
    }
    return negative ? -value : value;
}

struct VerboseLine
{
    QStringView size;
    QStringView path; ///< everything after the date: the path, and for a link " -> " and its target
};

/// Splits off the fields before the path. The path is what follows the single space after the
/// date, kept exactly: a name may begin with or contain spaces.
std::optional<VerboseLine> parseVerboseLine(QStringView line)
{
    VerboseLine parsed;
    qsizetype position = 0;
    for (int field = 0; field < fieldsBeforePath; ++field) {
        while (position < line.size() && line[position] == QLatin1Char(' ')) {
            ++position;
        }
        const qsizetype start = position;
        while (position < line.size() && line[position] != QLatin1Char(' ')) {
            ++position;
        }
        if (position == start) {
            return std::nullopt;
        }
        if (field == sizeField) {
            parsed.size = line.sliced(start, position - start);
        }
    }
    if (position >= line.size()) {
        return std::nullopt;
    }
    parsed.path = line.sliced(position + 1);
    if (parsed.path.trimmed().isEmpty()) {
        return std::nullopt; // fewer than nine fields
    }
    return parsed;
}

/// A name or link target as a long listing shows it. Bytes that are not UTF-8, control
/// characters and backslashes are written as backslash escapes, as tar's own listing writes
/// them, so that the proof, which refuses every backslash, refuses such a name.
QString listedText(const QByteArray &bytes)
{
    QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    const QString decoded = decoder.decode(bytes);
    bool clean = !decoder.hasError();
    for (const QChar character : decoded) {
        const char16_t code = character.unicode();
        if (code < 0x20 || code == 0x7f || (code >= 0x80 && code < 0xa0) || code == u'\\') {
            clean = false;
            break;
        }
    }
    if (clean) {
        return decoded;
    }
    QString escaped;
    for (const char byte : bytes) {
        const auto value = static_cast<unsigned char>(byte);
        if (value >= 0x20 && value < 0x7f && value != '\\') {
            escaped += QLatin1Char(byte);
        } else {
            escaped += QStringLiteral("\\%1").arg(value, 3, 8, QLatin1Char('0'));
        }
    }
    return escaped;
}

/// The type and permission characters of a long listing, such as "-rwsr-xr-x".
QString modeText(char type, mode_t mode)
{
    QString text(10, QLatin1Char('-'));
    text[0] = QLatin1Char(type);
    const char flags[] = "rwxrwxrwx";
    for (int bit = 0; bit < 9; ++bit) {
        if ((mode & (0400 >> bit)) != 0) {
            text[1 + bit] = QLatin1Char(flags[bit]);
        }
    }
    if ((mode & S_ISUID) != 0) {
        text[3] = QLatin1Char((mode & 0100) != 0 ? 's' : 'S');
    }
    if ((mode & S_ISGID) != 0) {
        text[6] = QLatin1Char((mode & 0010) != 0 ? 's' : 'S');
    }
    if ((mode & S_ISVTX) != 0) {
        text[9] = QLatin1Char((mode & 0001) != 0 ? 't' : 'T');
    }
    return text;
}

/// Three fields, as a long listing shows a date.
QString dateText(std::int64_t seconds)
{
    const QDateTime time = QDateTime::fromSecsSinceEpoch(seconds, Qt::UTC);
    return time.isValid() ? QLocale::c().toString(time, u"MMM d yyyy") : QStringLiteral("? ? ?");
}

/// What one reading of an archive yields: the plain listing (one path a line), the long listing
/// with numeric owners (mode, links, owner, group, size, date, path and, for a link, " -> " or
/// " link to " and its target) and the entries themselves, all in the archive's order.
struct ArchiveListing
{
    QString names;
    QString details;
    std::vector<GzipTarReader::Entry> entries;
};

void requireTime(const QDeadlineTimer &deadline, double timeout, const QString &refusal)
{
    if (deadline.hasExpired()) {
        throw KIVError(QStringLiteral("%1 It took longer than %2 seconds.").arg(refusal).arg(timeout));
    }
}

QDeadlineTimer deadlineAfter(double seconds)
{
    return QDeadlineTimer(static_cast<qint64>(seconds * 1000));
}

/// Lists the archive in one reading, refusing as soon as the entries or their sizes pass the
/// limits: a small archive that expands without end is refused at the entry that passes them,
/// not after all of it was read.
ArchiveListing listArchive(const QString &archive, std::int64_t maximumBytes, const ExtractionLimits &limits,
                           const ArchiveSentences &sentences, const CancellationToken &cancel)
{
    const QDeadlineTimer deadline = deadlineAfter(limits.listingTimeout);
    GzipTarReader reader(archive, sentences.unreadable, limits.compression);
    ArchiveListing listing;
    std::int64_t total = 0;
    qsizetype namesBytes = 0;
    qsizetype detailsBytes = 0;
    while (std::optional<GzipTarReader::Entry> entry = reader.next()) {
        cancel.throwIfCancelled();
        requireTime(deadline, limits.listingTimeout, sentences.unreadable);
        if (static_cast<qsizetype>(listing.entries.size()) >= limits.largestEntryCount) {
            throw KIVError(sentences.tooManyEntries);
        }
        if (entry->size < 0 || entry->size > maximumBytes - total) {
            throw KIVError(sentences.unsafeEntry);
        }
        total += entry->size;
        const QString name = listedText(entry->path);
        QString path = name;
        if (entry->type == 'l') {
            path += linkArrow + listedText(entry->linkTarget);
        } else if (entry->type == 'h') {
            path += QStringLiteral(" link to ") + listedText(entry->linkTarget);
        }
        const QString nameLine = name + QLatin1Char('\n');
        const QString detailLine =
            QStringList{
                modeText(entry->type, entry->permissions),
                QString::number(entry->linkCount),
                QString::number(entry->userId),
                QString::number(entry->groupId),
                QString::number(entry->size),
                dateText(entry->modified),
                path,
            }
                .join(QLatin1Char(' ')) +
            QLatin1Char('\n');
        namesBytes += nameLine.toUtf8().size();
        detailsBytes += detailLine.toUtf8().size();
        if (namesBytes >= limits.largestListingBytes || detailsBytes >= limits.largestListingBytes) {
            throw KIVError(sentences.tooManyEntries);
        }
        listing.names += nameLine;
        listing.details += detailLine;
        listing.entries.push_back(std::move(*entry));
    }
    return listing;
}

bool isSameEntry(const GzipTarReader::Entry &read, const GzipTarReader::Entry &listed)
{
    return read.path == listed.path && read.type == listed.type && read.size == listed.size &&
           read.linkTarget == listed.linkTarget;
}

/// Reads the archive again and writes exactly the entries that were listed and proved.
void writeArchive(const QString &archive, const QString &destination,
                  const std::vector<GzipTarReader::Entry> &listed, const ExtractionLimits &limits,
                  const ArchiveSentences &sentences, const CancellationToken &cancel)
{
    const QDeadlineTimer deadline = deadlineAfter(limits.extractionTimeout);
    const QString changed = sentences.unreadable + QStringLiteral(" It changed while it was unpacked.");
    try {
        GzipTarReader reader(archive, sentences.unreadable, limits.compression);
        ArchiveTreeWriter writer(destination);
        for (const GzipTarReader::Entry &expected : listed) {
            cancel.throwIfCancelled();
            requireTime(deadline, limits.extractionTimeout, sentences.unreadable);
            const std::optional<GzipTarReader::Entry> entry = reader.next();
            if (!entry || !isSameEntry(*entry, expected)) {
                throw KIVError(changed);
            }
            writer.write(*entry, reader);
        }
        if (reader.next()) {
            throw KIVError(changed);
        }
    } catch (const std::system_error &error) {
        throw KIVError(sentences.unreadable + QLatin1Char(' ') + describeError(error));
    }
}

/// The destination's mode, once it is known to be a real folder.
mode_t requireRealFolder(const QString &destination, const QString &replaced)
{
    struct stat status = {};
    if (lstat(QFile::encodeName(destination).constData(), &status) != 0) {
        throwSystemError(errno, destination);
    }
    if (!S_ISDIR(status.st_mode)) {
        throw KIVError(replaced);
    }
    return status.st_mode & 07777;
}

/// Refuses when an entry's path runs into a symbolic link that already lies in the destination:
/// the extraction would replace it, and a later look at the tree could follow it.
void refuseExistingLinks(const QString &destination, QStringView names)
{
    QSet<QString> checked;
    for (QStringView name : linesOf(names)) {
        QString relative;
        for (QStringView component : componentsOf(name)) {
            if (component == QLatin1String(".")) {
                continue;
            }
            if (!relative.isEmpty()) {
                relative += QLatin1Char('/');
            }
            relative += component;
            if (checked.contains(relative)) {
                continue;
            }
            checked.insert(relative);
            struct stat status = {};
            const QByteArray path = QFile::encodeName(destination + QLatin1Char('/') + relative);
            if (lstat(path.constData(), &status) != 0) {
                break; // nothing there, so nothing deeper either
            }
            if (S_ISLNK(status.st_mode)) {
                throw KIVError(existingLink);
            }
        }
    }
}

} // namespace

ArchiveSentences ArchiveSentences::forPackage(const QString &package, const QString &folder)
{
    return ArchiveSentences{
        .tooManyEntries = QStringLiteral("The %1 has too many entries.").arg(package),
        .unsafePaths = QStringLiteral("The %1 contains unsafe paths.").arg(package),
        .duplicatePaths = QStringLiteral("The %1 contains duplicate paths.").arg(package),
        .unsafeEntry =
            QStringLiteral("The %1 contains a hard link, special file, or excessive expanded data.")
                .arg(package),
        .notGzipTar = QStringLiteral("The %1 is not a gzip-compressed tar archive.").arg(package),
        .destinationReplaced = QStringLiteral("The %1 was replaced by a symbolic link.").arg(folder),
        .unreadable = QStringLiteral("The %1 could not be unpacked.").arg(package),
        .unsafeLink = QStringLiteral("The %1 contains an unsafe symbolic link.").arg(package),
    };
}

void validateArchive(QStringView names, QStringView listing, std::int64_t maximumBytes,
                     qsizetype largestEntryCount)
{
    ExtractionLimits limits;
    limits.largestEntryCount = largestEntryCount;
    validateArchive(names, listing, maximumBytes, limits, ArchiveSentences{}, CancellationToken());
}

namespace {

/// Refuses listings of more entries than allowed, of different lengths, and any unsafe name.
void requireSafeNames(const QList<QStringView> &nameLines, const QList<QStringView> &verboseLines,
                      const ExtractionLimits &limits, const ArchiveSentences &sentences)
{
    if (nameLines.size() > limits.largestEntryCount) {
        throw KIVError(sentences.tooManyEntries);
    }
    if (nameLines.isEmpty() || nameLines.size() != verboseLines.size()) {
        throw KIVError(sentences.unsafePaths);
    }
    for (QStringView name : nameLines) {
        if (hasUnsafeName(name)) {
            throw KIVError(sentences.unsafePaths);
        }
    }
}

/// The relative target of the link `name`, whose verbose listing reads `path`.
QStringView linkTarget(QStringView path, QStringView name, const ArchiveSentences &sentences)
{
    // The target starts after this entry's own path and " -> ", found through the names
    // listing: a name that itself contains " -> " must not pass off part of it as the target.
    if (!path.startsWith(name) || !path.sliced(name.size()).startsWith(linkArrow)) {
        throw KIVError(sentences.unsafeLink.value_or(malformedLink));
    }
    const QStringView target = path.sliced(name.size() + linkArrow.size());
    if (target.isEmpty() || target.startsWith(QLatin1Char('/')) || target.contains(QLatin1Char('\\')) ||
        target.contains(QLatin1Char('\r'))) {
        throw KIVError(sentences.unsafeLink.value_or(linkPointsOutside));
    }
    return target;
}

} // namespace

void validateArchive(QStringView names, QStringView listing, std::int64_t maximumBytes,
                     const ExtractionLimits &limits, const ArchiveSentences &sentences,
                     const CancellationToken &cancel)
{
    const QList<QStringView> nameLines = linesOf(names);
    const QList<QStringView> verboseLines = linesOf(listing);
    requireSafeNames(nameLines, verboseLines, limits, sentences);
    cancel.throwIfCancelled();

    ArchivePathTree tree(limits.proofWorkBudget, cancel);
    std::map<int, std::int64_t> regularFileSizes;
    std::int64_t total = 0;
    for (qsizetype index = 0; index < nameLines.size(); ++index) {
        const QStringView name = nameLines[index];
        const QStringView line = verboseLines[index];
        const QChar type = line.front();
        const int node = tree.add(name);
        const bool repeated = !tree.markEntry(node);
        // "./" is the top folder itself, which `tar -C folder -czf x.tar.gz .` stores first; as
        // anything but a folder, or a second time, it is a duplicate.
        if (node == ArchivePathTree::root && (repeated || type != QLatin1Char('d'))) {
            throw KIVError(sentences.duplicatePaths);
        }

        const std::optional<VerboseLine> parsed = parseVerboseLine(line);
        if (repeated) {
            const auto earlier = regularFileSizes.find(node);
            const std::optional<std::int64_t> size = parsed ? parseSize(parsed->size) : std::nullopt;
            if (!limits.acceptsRepeatedRegularFiles || type != QLatin1Char('-') ||
                earlier == regularFileSizes.end() || !size || *size != earlier->second ||
                parsed->path != name) {
                throw KIVError(sentences.duplicatePaths);
            }
            continue; // written over the earlier copy; its size is already counted
        }
        if ((type != QLatin1Char('-') && type != QLatin1Char('d') && type != QLatin1Char('l')) || !parsed) {
            throw KIVError(sentences.unsafeEntry);
        }
        const std::optional<std::int64_t> size = parseSize(parsed->size);
        if (!size || *size < 0 || *size > maximumBytes - total) {
            throw KIVError(sentences.unsafeEntry);
        }
        total += *size;
        if (type == QLatin1Char('-')) {
            regularFileSizes[node] = *size;
        }

        if (type != QLatin1Char('l')) {
            // The two listings must agree on the path; anything after it (" link to ...") would
            // be an entry of another kind than its type character claims.
            if (parsed->path != name) {
                throw KIVError(sentences.unsafeEntry);
            }
            continue;
        }
        tree.markLink(node, linkTarget(parsed->path, name, sentences));
    }
    cancel.throwIfCancelled();
    if (tree.hasPathBelowLink()) {
        throw KIVError(sentences.unsafeLink.value_or(writesThroughLink));
    }
    try {
        tree.resolveLinks();
    } catch (const KIVError &) {
        if (sentences.unsafeLink) {
            throw KIVError(*sentences.unsafeLink);
        }
        throw;
    }
}

QCoro::Task<> extract(QString archive, QString destination, std::int64_t maximumBytes,
                      CancellationToken cancel,
                      std::function<void(QStringView names, QStringView listing)> checkListing,
                      ExtractionLimits limits, ArchiveSentences sentences)
{
    archive = QDir::cleanPath(QDir::current().absoluteFilePath(archive));
    destination = QDir::cleanPath(QDir::current().absoluteFilePath(destination));

    // Named first: g++ 12 and co_await temporaries, see docs/DEVELOPING.md.
    auto checkFormat = [archive, refusal = sentences.notGzipTar, compression = limits.compression,
                        preUstar = limits.acceptsPreUstarHeader] {
        if (compression == TarCompression::gzip) {
            GzipTarFormat::require(archive, refusal, preUstar);
        }
    };
    co_await runInBackground(std::move(checkFormat));
    auto list = [archive, maximumBytes, limits, sentences, cancel] {
        return listArchive(archive, maximumBytes, limits, sentences, cancel);
    };
    ArchiveListing listed = co_await runInBackground(std::move(list));
    cancel.throwIfCancelled();

    auto prove = [names = listed.names, details = listed.details, destination, maximumBytes, limits,
                  sentences, cancel, checkListing = std::move(checkListing)] {
        if (checkListing) {
            checkListing(names, details);
        }
        validateArchive(names, details, maximumBytes, limits, sentences, cancel);
        KIVPaths::ensureDirectory(destination);
        const mode_t mode = requireRealFolder(destination, sentences.destinationReplaced);
        try {
            refuseExistingLinks(destination, names);
        } catch (const KIVError &) {
            if (sentences.unsafeLink) {
                throw KIVError(*sentences.unsafeLink);
            }
            throw;
        }
        return mode;
    };
    const mode_t destinationMode = co_await runInBackground(std::move(prove));
    cancel.throwIfCancelled();

    auto write = [archive, destination, entries = std::move(listed.entries), limits, sentences, cancel] {
        writeArchive(archive, destination, entries, limits, sentences, cancel);
    };
    std::exception_ptr failure;
    try {
        co_await runInBackground(std::move(write));
    } catch (...) {
        failure = std::current_exception();
    }
    // Whatever was written before a failure or a stop gets the same modes, so the caller's
    // clean-up can remove it and nothing stays open to the group meanwhile.
    auto settle = [destination, destinationMode, failed = failure != nullptr] {
        try {
            ExtractedModes::settle(destination, destinationMode);
        } catch (...) {
            if (!failed) {
                throw;
            }
        }
    };
    co_await runInBackground(std::move(settle));
    if (failure) {
        std::rethrow_exception(failure);
    }
}

bool acceptsBaseline(const QString &actualVersion, const QString &requestedVersion, BaselinePolicy policy)
{
    const std::optional<PHPRuntimeVersion> actual = PHPRuntimeVersion::parse(actualVersion);
    const std::optional<PHPRuntimeVersion> requested = PHPRuntimeVersion::parse(requestedVersion);
    if (!actual || !requested) {
        return false;
    }
    if (*actual == *requested) {
        return true;
    }
    if (policy != BaselinePolicy::sameLine || actual->isPrerelease() || !(*actual < *requested) ||
        actual->major != requested->major) {
        return false;
    }
    if (actual->minor == requested->minor) {
        return true;
    }
    // No 8.6 release exists yet to stand for its previews: the newest stable line does.
    return requested->major == 8 && requested->minor == 6 && requested->isPrerelease() && actual->minor == 5;
}

} // namespace kiv::TrustedExtraction
