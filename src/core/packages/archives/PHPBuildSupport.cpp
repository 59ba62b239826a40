#include "core/packages/archives/PHPBuildSupport.h"

#include <sys/stat.h>

#include <cerrno>
#include <exception>
#include <filesystem>

#include <QDir>
#include <QFile>
#include <QList>
#include <QSet>

#include "core/foundation/BackgroundWork.h"
#include "core/foundation/KIVError.h"
#include "core/foundation/KIVPaths.h"
#include "core/foundation/ProcessRunner.h"
#include "core/foundation/SystemError.h"
#include "core/packages/archives/ArchivePathTree.h"
#include "core/packages/archives/GzipTarFormat.h"
#include "core/runtimes/PHPRuntimeVersion.h"

namespace kiv::PHPBuildSupport {

namespace {

const QString malformedLink = QStringLiteral("An archive link is malformed.");
const QString linkPointsOutside =
    QStringLiteral("An archive link points outside its private build directory.");
const QString writesThroughLink = QStringLiteral("The archive writes files through a symbolic link.");
const QString existingLink =
    QStringLiteral("The archive would overwrite or traverse an existing symbolic link.");

constexpr std::int64_t extractionOutputLimit = 2'000'000;
const QString systemPath = QStringLiteral("/usr/bin:/bin:/usr/sbin:/sbin");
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

/// The listing's size in UTF-8 bytes. The runner keeps the last bytes of a long output, so an
/// output that reached the cap comes back exactly that long; decoding only ever turns stray
/// bytes into longer replacement characters, so the count never falls below what was kept.
qsizetype utf8Size(const QString &text)
{
    return text.toUtf8().size();
}

ProcessRunner::Request tarRequest(QStringList arguments, EnvironmentMap environment, double timeout,
                                  std::int64_t outputLimit)
{
    return ProcessRunner::Request{
        .executable = tarExecutable,
        .arguments = std::move(arguments),
        .environment = std::move(environment),
        .timeout = timeout,
        .outputLimit = outputLimit,
    };
}

ProcessRunner::Request listingRequest(QStringList arguments, const ExtractionLimits &limits)
{
    return tarRequest(std::move(arguments), tarEnvironment(), limits.listingTimeout,
                      limits.largestListingBytes);
}

/// The destination's mode, once it is known to be a real folder.
mode_t requireRealFolder(const QString &destination, const QString &replaced)
{
    struct stat status
    {};
    if (lstat(QFile::encodeName(destination).constData(), &status) != 0) {
        throwSystemError(errno, destination);
    }
    if (!S_ISDIR(status.st_mode)) {
        throw KIVError(replaced);
    }
    return status.st_mode & 07777;
}

/// Refuses when an entry's path runs into a symbolic link that already lies in the destination:
/// tar would write through it or replace it.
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
            struct stat status
            {};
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

/// Gives every folder below `folder` owner read, write and search access
/// and at most read and search to group and others, and takes write access from group and others
/// on every file. tar applies stored modes less the umask: a folder stored as 0555 or 0000 would
/// otherwise be a tree its own user cannot walk or remove, and a umask such as 002 would leave
/// one anyone in the group could change after it was proved. A folder is opened only after its
/// mode was set, so the walk reaches below one stored without access. Links are left alone.
/// `folder` itself gets back `folderMode` (without write access for group and others): an entry
/// "./" would otherwise have had tar set the destination's mode.
void settleModes(const QString &folder, mode_t folderMode)
{
    namespace fs = std::filesystem;
    const auto settle = [](const fs::path &path) {
        struct stat status
        {};
        if (lstat(path.c_str(), &status) != 0) {
            throwSystemError(errno, QFile::decodeName(path.c_str()));
        }
        mode_t wanted = status.st_mode & 07777;
        if (S_ISDIR(status.st_mode)) {
            wanted = (wanted | 0700) & 0755;
        } else if (S_ISREG(status.st_mode)) {
            wanted &= ~mode_t(022);
        }
        if (wanted != (status.st_mode & 07777) && chmod(path.c_str(), wanted) != 0) {
            throwSystemError(errno, QFile::decodeName(path.c_str()));
        }
    };
    const fs::path top(QFile::encodeName(folder).toStdString());
    if (chmod(top.c_str(), (folderMode | 0700) & 0755) != 0) {
        throwSystemError(errno, folder);
    }
    for (const fs::directory_entry &entry : fs::recursive_directory_iterator(top)) {
        settle(entry.path());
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
    };
}

EnvironmentMap tarEnvironment()
{
    return {
        {QStringLiteral("LC_ALL"), QStringLiteral("C.UTF-8")},
        {QStringLiteral("TZ"), QStringLiteral("UTC")},
        {QStringLiteral("PATH"), systemPath},
    };
}

void validateArchive(QStringView names, QStringView listing, std::int64_t maximumBytes,
                     qsizetype largestEntryCount)
{
    ExtractionLimits limits;
    limits.largestEntryCount = largestEntryCount;
    validateArchive(names, listing, maximumBytes, limits, ArchiveSentences{}, CancellationToken());
}

void validateArchive(QStringView names, QStringView listing, std::int64_t maximumBytes,
                     const ExtractionLimits &limits, const ArchiveSentences &sentences,
                     const CancellationToken &cancel)
{
    const QList<QStringView> nameLines = linesOf(names);
    const QList<QStringView> verboseLines = linesOf(listing);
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
    cancel.throwIfCancelled();

    ArchivePathTree tree(limits.proofWorkBudget, cancel);
    std::int64_t total = 0;
    for (qsizetype index = 0; index < nameLines.size(); ++index) {
        const QStringView name = nameLines[index];
        const QStringView line = verboseLines[index];
        const QChar type = line.front();
        const int node = tree.add(name);
        // "./" is the top folder itself, which `tar -C folder -czf x.tar.gz .` stores first; as
        // anything but a folder, or a second time, it is a duplicate.
        if (!tree.markEntry(node) || (node == ArchivePathTree::root && type != QLatin1Char('d'))) {
            throw KIVError(sentences.duplicatePaths);
        }

        const std::optional<VerboseLine> parsed = parseVerboseLine(line);
        if ((type != QLatin1Char('-') && type != QLatin1Char('d') && type != QLatin1Char('l')) || !parsed) {
            throw KIVError(sentences.unsafeEntry);
        }
        const std::optional<std::int64_t> size = parseSize(parsed->size);
        if (!size || *size < 0 || *size > maximumBytes - total) {
            throw KIVError(sentences.unsafeEntry);
        }
        total += *size;

        if (type != QLatin1Char('l')) {
            // The two listings must agree on the path; anything after it (" link to ...") would
            // be an entry of another kind than its type character claims.
            if (parsed->path != name) {
                throw KIVError(sentences.unsafeEntry);
            }
            continue;
        }
        // The target starts after this entry's own path and " -> ", found through the names
        // listing: a name that itself contains " -> " must not pass off part of it as the target.
        if (!parsed->path.startsWith(name) || !parsed->path.sliced(name.size()).startsWith(linkArrow)) {
            throw KIVError(malformedLink);
        }
        const QStringView target = parsed->path.sliced(name.size() + linkArrow.size());
        if (target.isEmpty() || target.startsWith(QLatin1Char('/')) || target.contains(QLatin1Char('\\')) ||
            target.contains(QLatin1Char('\r'))) {
            throw KIVError(linkPointsOutside);
        }
        tree.markLink(node, target);
    }
    cancel.throwIfCancelled();
    if (tree.hasPathBelowLink()) {
        throw KIVError(writesThroughLink);
    }
    tree.resolveLinks();
}

QCoro::Task<> extract(QString archive, QString destination, std::int64_t maximumBytes,
                      CancellationToken cancel,
                      std::function<void(QStringView names, QStringView listing)> checkListing,
                      ExtractionLimits limits, ArchiveSentences sentences)
{
    // Absolute paths, so that no file name can be taken for one of tar's options.
    archive = QDir::cleanPath(QDir::current().absoluteFilePath(archive));
    destination = QDir::cleanPath(QDir::current().absoluteFilePath(destination));

    // Every awaited call gets named arguments and closures: g++ 12 destroys some temporaries of
    // a co_await operand twice.
    auto checkFormat = [archive, refusal = sentences.notGzipTar] {
        GzipTarFormat::require(archive, refusal);
    };
    co_await runInBackground(std::move(checkFormat));
    ProcessRunner::Request namesRequest = listingRequest({QStringLiteral("-tf"), archive}, limits);
    const ProcessResult names = co_await ProcessRunner::run(std::move(namesRequest), cancel);
    names.requireSuccess();
    ProcessRunner::Request listingRequestNumeric =
        listingRequest({QStringLiteral("-tvf"), archive, QStringLiteral("--numeric-owner")}, limits);
    const ProcessResult listing = co_await ProcessRunner::run(std::move(listingRequestNumeric), cancel);
    listing.requireSuccess();
    cancel.throwIfCancelled();

    auto prove = [names = names.stdout, listing = listing.stdout, destination, maximumBytes, limits,
                  sentences, cancel, checkListing = std::move(checkListing)] {
        if (checkListing) {
            checkListing(names, listing);
        }
        if (utf8Size(names) >= limits.largestListingBytes ||
            utf8Size(listing) >= limits.largestListingBytes) {
            throw KIVError(sentences.tooManyEntries);
        }
        validateArchive(names, listing, maximumBytes, limits, sentences, cancel);
        KIVPaths::ensureDirectory(destination);
        const mode_t mode = requireRealFolder(destination, sentences.destinationReplaced);
        refuseExistingLinks(destination, names);
        return mode;
    };
    const mode_t destinationMode = co_await runInBackground(std::move(prove));
    cancel.throwIfCancelled();

    // The listing's locale, so that a name that is not valid UTF-8 is written as it was proved.
    ProcessRunner::Request extraction = tarRequest(
        {
            QStringLiteral("-xf"),
            archive,
            QStringLiteral("-C"),
            destination,
            QStringLiteral("--no-same-owner"),
            QStringLiteral("--no-same-permissions"),
            QStringLiteral("--no-acls"),
            QStringLiteral("--no-xattrs"),
        },
        tarEnvironment(), limits.extractionTimeout, extractionOutputLimit);
    std::exception_ptr failure;
    try {
        const ProcessResult extracted = co_await ProcessRunner::run(std::move(extraction), cancel);
        extracted.requireSuccess();
    } catch (...) {
        failure = std::current_exception();
    }
    // Whatever tar wrote before it failed or was stopped gets the same modes, so the caller's
    // clean-up can remove it and nothing stays open to the group meanwhile.
    auto settle = [destination, destinationMode, failed = failure != nullptr] {
        try {
            settleModes(destination, destinationMode);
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

} // namespace kiv::PHPBuildSupport
