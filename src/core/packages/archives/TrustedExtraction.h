#pragma once

#include <cstdint>
#include <functional>
#include <optional>

#include <QString>
#include <QStringView>

#include <qcoro/qcorotask.h>

#include "core/foundation/CancellationToken.h"
#include "core/packages/archives/TarCompression.h"

namespace kiv {

/// Shared steps of turning downloaded PHP (and Bun) packages into trusted folders. No state.
namespace TrustedExtraction {

/// How much an archive's listing may hold and how long reading and writing it may take. The
/// defaults are those of PHP and Bun packages; service engines bring bigger archives.
struct ExtractionLimits
{
    qsizetype largestEntryCount = 99'999;
    qsizetype largestListingBytes = 16'000'000;
    double listingTimeout = 90;
    double extractionTimeout = 120;
    /// Steps the link resolution of one proof may take in all: far more than any listing within
    /// the other limits needs, and a refusal rather than a held thread when something does.
    std::int64_t proofWorkBudget = 16'000'000;
    /// The archive's compression layer. Packages are gzip-compressed; upstream source archives of
    /// the PHP release build also come as xz and bzip2, each read with its format fixed.
    TarCompression compression = TarCompression::gzip;
    /// Whether a gzip archive may begin with a tar header of the format before POSIX (no "ustar"
    /// mark), as some older upstream source archives do.
    bool acceptsPreUstarHeader = false;
    /// Whether a path may be stored a second time as a regular file of the same size, as a few
    /// upstream release archives store a file their manifest names twice; the later copy is the
    /// one written. Any other repeated path stays a duplicate.
    bool acceptsRepeatedRegularFiles = false;
};

/// The refusals that name the package, so that each catalogue speaks of its own. The defaults
/// are those of PHP packages; `forPackage` words them for another kind.
struct ArchiveSentences
{
    QString tooManyEntries = QStringLiteral("The PHP source archive has too many entries.");
    QString unsafePaths = QStringLiteral("The PHP source archive contains unsafe paths.");
    QString duplicatePaths = QStringLiteral("The PHP source archive contains duplicate paths.");
    QString unsafeEntry = QStringLiteral(
        "The PHP source archive contains a hard link, special file, or excessive expanded data.");
    QString notGzipTar = QStringLiteral("The PHP source archive is not a gzip-compressed tar archive.");
    QString destinationReplaced = QStringLiteral("The PHP build folder was replaced by a symbolic link.");
    /// Begins every failure to read or write the archive; the reader's or the file system's own
    /// detail follows it.
    QString unreadable = QStringLiteral("The PHP source archive could not be unpacked.");
    /// When set, stands for each refusal of a symbolic link (malformed, leading out, written
    /// through, looping, or already in the destination); otherwise each has its own sentence.
    std::optional<QString> unsafeLink;

    /// The sentences for `package`, a name such as "Bun package archive".
    static ArchiveSentences forPackage(const QString &package, const QString &folder);
};

/// The one way a downloaded archive is unpacked. Requires `archive` to be a gzip-compressed tar
/// archive and reads it in this process as exactly that (GzipTarReader), never as any other
/// format. One reading lists it, refusing as soon as the entries, their sizes (at most
/// `maximumBytes` in all) or the listing pass the limits; the listings then prove that extraction
/// can create only files, folders and links below `destination` (no link leading out, nothing
/// written through a link, no duplicate). A second reading writes exactly the proved entries
/// (ArchiveTreeWriter): no stored owner, ACL, extended attribute or file flag, and stored modes
/// only less the umask and without set-ID bits; then every extracted folder is set to owner
/// read, write and search with at most read and search for group and others, and no file is
/// left writable by group or others; this also happens when writing fails or is stopped, so
/// that whatever was written can be removed by the same user. `destination` is created when
/// missing; every refusal of the archive's contents happens before anything is written into
/// it. The destination may be left partly filled when the writing itself fails: callers extract
/// into a staging folder of their own.
/// Throws KIVError for a refused archive, or `sentences.unreadable` followed by the detail when
/// it cannot be read or written; CancellationError when `cancel` fires (also while the listings
/// are proved), and the platform's error when the destination cannot be created or examined.
/// `checkListing`, when given, sees the plain and the verbose listing first and may refuse the
/// archive by throwing: packages with a signed inventory demand more than a safe tree.
QCoro::Task<> extract(QString archive, QString destination, std::int64_t maximumBytes,
                      CancellationToken cancel,
                      std::function<void(QStringView names, QStringView listing)> checkListing = {},
                      ExtractionLimits limits = {}, ArchiveSentences sentences = {});

/// Proves the listings of an archive safe: `names` is tar's plain listing, `listing` its verbose
/// listing with numeric owners (one line per entry, in the same order). An entry "./" stands for
/// the top folder itself. Reads no file and runs nothing; throws KIVError for the first fault
/// found, CancellationError when `cancel` fires.
void validateArchive(QStringView names, QStringView listing, std::int64_t maximumBytes,
                     const ExtractionLimits &limits, const ArchiveSentences &sentences,
                     const CancellationToken &cancel);

/// `validateArchive` with the limits and sentences of PHP packages.
void validateArchive(QStringView names, QStringView listing, std::int64_t maximumBytes,
                     qsizetype largestEntryCount = ExtractionLimits{}.largestEntryCount);

/// How far the version an original PHP reports may differ from the version asked for.
enum class BaselinePolicy
{
    exact = 0,    ///< exactly the requested version
    sameLine = 1, ///< also an older stable release of the same line, and a stable 8.5 for an 8.6 preview
};

/// Whether an original PHP reporting `actualVersion` may stand for `requestedVersion`. Texts that
/// are no PHP version are never accepted.
bool acceptsBaseline(const QString &actualVersion, const QString &requestedVersion, BaselinePolicy policy);

} // namespace TrustedExtraction
} // namespace kiv
