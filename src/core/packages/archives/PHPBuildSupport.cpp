#include "core/packages/archives/PHPBuildSupport.h"

#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
#include <unordered_set>

#include <QDir>
#include <QFile>
#include <QHash>
#include <QList>
#include <QSet>

#include "core/foundation/BackgroundWork.h"
#include "core/foundation/KIVError.h"
#include "core/foundation/KIVPaths.h"
#include "core/foundation/ProcessRunner.h"
#include "core/foundation/SystemError.h"
#include "core/runtimes/PHPRuntimeVersion.h"

namespace kiv::PHPBuildSupport {

namespace {

const QString tooManyEntries = QStringLiteral("The PHP source archive has too many entries.");
const QString unsafePaths = QStringLiteral("The PHP source archive contains unsafe paths.");
const QString duplicatePaths = QStringLiteral("The PHP source archive contains duplicate paths.");
const QString unsafeEntry =
    QStringLiteral("The PHP source archive contains a hard link, special file, or excessive expanded data.");
const QString malformedLink = QStringLiteral("An archive link is malformed.");
const QString linkPointsOutside =
    QStringLiteral("An archive link points outside its private build directory.");
const QString writesThroughLink = QStringLiteral("The archive writes files through a symbolic link.");
const QString linkEscapes = QStringLiteral("An archive link escapes its private build directory.");
const QString cyclicLink = QStringLiteral("The archive contains a cyclic symbolic link.");
const QString destinationReplaced = QStringLiteral("The PHP build folder was replaced by a symbolic link.");
const QString existingLink =
    QStringLiteral("The archive would overwrite or traverse an existing symbolic link.");

constexpr int linkResolutionBudget = 64;
constexpr std::int64_t extractionOutputLimit = 2'000'000;
const QString systemPath = QStringLiteral("/usr/bin:/bin:/usr/sbin:/sbin");
const QString linkArrow = QStringLiteral(" -> ");

/// Fields of a verbose line before the path: mode, links, owner, group, size, and the three
/// of the date.
constexpr int fieldsBeforePath = 8;
constexpr int sizeField = 4;

using Links = QHash<QString, QString>;

struct ViewHash
{
    std::size_t operator()(QStringView text) const { return qHash(text); }
};

QList<QStringView> linesOf(QStringView text)
{
    return text.split(QLatin1Char('\n'), Qt::SkipEmptyParts);
}

QList<QStringView> componentsOf(QStringView path)
{
    return path.split(QLatin1Char('/'), Qt::SkipEmptyParts);
}

/// The path without empty and "." components: ./a//b/ and a/b are the same entry.
QString normalised(QStringView path)
{
    QString result;
    result.reserve(path.size());
    for (QStringView component : componentsOf(path)) {
        if (component == QLatin1String(".")) {
            continue;
        }
        if (!result.isEmpty()) {
            result += QLatin1Char('/');
        }
        result += component;
    }
    return result;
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

/// Where a link of the archive leads, as path components below the destination. Each nested
/// link is replaced by its own resolution before the walk goes on, so a ".." after it climbs
/// from where that link really leads, as the file system would.
QStringList resolveArchiveLink(const QString &path, QStringView target, const Links &links, int &budget)
{
    if (--budget < 0) {
        throw KIVError(cyclicLink);
    }
    QStringList stack;
    for (QStringView component : componentsOf(path)) {
        stack.append(component.toString());
    }
    stack.removeLast();
    for (QStringView component : componentsOf(target)) {
        if (component == QLatin1String(".")) {
            continue;
        }
        if (component == QLatin1String("..")) {
            if (stack.isEmpty()) {
                throw KIVError(linkEscapes);
            }
            stack.removeLast();
            continue;
        }
        stack.append(component.toString());
        const QString reached = stack.join(QLatin1Char('/'));
        const auto nested = links.constFind(reached);
        if (nested != links.constEnd()) {
            stack = resolveArchiveLink(reached, nested.value(), links, budget);
        }
    }
    return stack;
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
    // Numeric owners keep every field before the path free of spaces: an owner name stored in the
    // archive could otherwise shift the columns and pass off a made-up size.
    const EnvironmentMap environment{
        {QStringLiteral("LC_ALL"), QStringLiteral("C.UTF-8")},
        {QStringLiteral("TZ"), QStringLiteral("UTC")},
        {QStringLiteral("PATH"), systemPath},
    };
    return tarRequest(std::move(arguments), environment, limits.listingTimeout, limits.largestListingBytes);
}

void requireRealFolder(const QString &destination)
{
    struct stat status
    {};
    if (lstat(QFile::encodeName(destination).constData(), &status) != 0) {
        throwSystemError(errno, destination);
    }
    if (!S_ISDIR(status.st_mode)) {
        throw KIVError(destinationReplaced);
    }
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

/// Takes write access from group and others on every folder and file below `folder`. Stored
/// permissions are never restored, so tar applies the process's umask; a umask such as 002 would
/// otherwise leave a tree that anyone in the group could change after it was proved. Links are
/// left alone.
void removeSharedWriteAccess(const QString &folder)
{
    namespace fs = std::filesystem;
    const auto restrict = [](const fs::path &path) {
        struct stat status
        {};
        if (lstat(path.c_str(), &status) != 0) {
            throwSystemError(errno, QFile::decodeName(path.c_str()));
        }
        if ((S_ISDIR(status.st_mode) || S_ISREG(status.st_mode)) && (status.st_mode & 022) != 0 &&
            chmod(path.c_str(), status.st_mode & 07755) != 0) {
            throwSystemError(errno, QFile::decodeName(path.c_str()));
        }
    };
    const fs::path top(QFile::encodeName(folder).toStdString());
    restrict(top);
    for (const fs::directory_entry &entry : fs::recursive_directory_iterator(top)) {
        restrict(entry.path());
    }
}

} // namespace

void validateArchive(QStringView names, QStringView listing, std::int64_t maximumBytes,
                     qsizetype largestEntryCount)
{
    const QList<QStringView> nameLines = linesOf(names);
    const QList<QStringView> verboseLines = linesOf(listing);
    if (nameLines.isEmpty() || nameLines.size() > largestEntryCount ||
        nameLines.size() != verboseLines.size()) {
        throw KIVError(unsafePaths);
    }
    for (QStringView name : nameLines) {
        if (hasUnsafeName(name)) {
            throw KIVError(unsafePaths);
        }
    }

    QSet<QString> seen;
    seen.reserve(nameLines.size());
    Links links;
    std::int64_t total = 0;
    for (qsizetype index = 0; index < nameLines.size(); ++index) {
        const QStringView name = nameLines[index];
        const QStringView line = verboseLines[index];
        QString path = normalised(name);
        if (path.isEmpty() || seen.contains(path)) {
            throw KIVError(duplicatePaths);
        }
        seen.insert(path);

        const QChar type = line.front();
        const std::optional<VerboseLine> parsed = parseVerboseLine(line);
        if ((type != QLatin1Char('-') && type != QLatin1Char('d') && type != QLatin1Char('l')) || !parsed) {
            throw KIVError(unsafeEntry);
        }
        const std::optional<std::int64_t> size = parseSize(parsed->size);
        if (!size || *size < 0 || *size > maximumBytes - total) {
            throw KIVError(unsafeEntry);
        }
        total += *size;

        if (type != QLatin1Char('l')) {
            // The two listings must agree on the path; anything after it (" link to ...") would
            // be an entry of another kind than its type character claims.
            if (parsed->path != name) {
                throw KIVError(unsafeEntry);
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
        links.insert(path, target.toString());
    }

    if (!links.isEmpty()) {
        // Views into the links' own keys, so that looking up every folder above every entry
        // copies nothing.
        std::unordered_set<QStringView, ViewHash> linkPaths;
        linkPaths.reserve(static_cast<std::size_t>(links.size()));
        for (auto link = links.constBegin(); link != links.constEnd(); ++link) {
            linkPaths.insert(link.key());
        }
        for (const QString &path : std::as_const(seen)) {
            for (qsizetype slash = path.indexOf(QLatin1Char('/')); slash >= 0;
                 slash = path.indexOf(QLatin1Char('/'), slash + 1)) {
                if (linkPaths.contains(QStringView(path).first(slash))) {
                    throw KIVError(writesThroughLink);
                }
            }
        }
    }
    for (auto link = links.constBegin(); link != links.constEnd(); ++link) {
        int budget = linkResolutionBudget;
        resolveArchiveLink(link.key(), link.value(), links, budget);
    }
}

QCoro::Task<> extract(QString archive, QString destination, std::int64_t maximumBytes,
                      CancellationToken cancel,
                      std::function<void(QStringView names, QStringView listing)> checkListing,
                      ExtractionLimits limits)
{
    // Absolute paths, so that no file name can be taken for one of tar's options.
    archive = QDir::cleanPath(QDir::current().absoluteFilePath(archive));
    destination = QDir::cleanPath(QDir::current().absoluteFilePath(destination));

    // Every awaited call gets named arguments: g++ 12 destroys some temporaries of a co_await
    // operand twice.
    ProcessRunner::Request namesRequest = listingRequest({QStringLiteral("-tf"), archive}, limits);
    const ProcessResult names = co_await ProcessRunner::run(std::move(namesRequest), cancel);
    names.requireSuccess();
    ProcessRunner::Request listingRequestNumeric =
        listingRequest({QStringLiteral("-tvf"), archive, QStringLiteral("--numeric-owner")}, limits);
    const ProcessResult listing = co_await ProcessRunner::run(std::move(listingRequestNumeric), cancel);
    listing.requireSuccess();
    cancel.throwIfCancelled();

    auto prove = [names = names.stdout, listing = listing.stdout, destination, maximumBytes, limits,
                  checkListing = std::move(checkListing)] {
        if (checkListing) {
            checkListing(names, listing);
        }
        if (utf8Size(names) >= limits.largestListingBytes ||
            utf8Size(listing) >= limits.largestListingBytes) {
            throw KIVError(tooManyEntries);
        }
        validateArchive(names, listing, maximumBytes, limits.largestEntryCount);
        KIVPaths::ensureDirectory(destination);
        requireRealFolder(destination);
        refuseExistingLinks(destination, names);
    };
    co_await runInBackground(std::move(prove));
    cancel.throwIfCancelled();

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
        {{QStringLiteral("PATH"), systemPath}}, limits.extractionTimeout, extractionOutputLimit);
    const ProcessResult extracted = co_await ProcessRunner::run(std::move(extraction), cancel);
    extracted.requireSuccess();
    auto privatise = [destination] { removeSharedWriteAccess(destination); };
    co_await runInBackground(std::move(privatise));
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
