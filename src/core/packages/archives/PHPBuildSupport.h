#pragma once

#include <cstdint>
#include <functional>

#include <QString>
#include <QStringView>

#include <qcoro/qcorotask.h>

#include "core/foundation/CancellationToken.h"

namespace kiv {

/// Shared steps of turning downloaded PHP (and Bun) packages into trusted folders. No state.
namespace PHPBuildSupport {

/// How much an archive's listing may hold and how long tar may take. The defaults are those of
/// PHP and Bun packages; service engines bring bigger archives.
struct ExtractionLimits
{
    qsizetype largestEntryCount = 99'999;
    qsizetype largestListingBytes = 16'000'000;
    double listingTimeout = 90;
    double extractionTimeout = 120;
};

/// The one way a downloaded archive is unpacked. Lists the gzip-compressed tar `archive` twice,
/// proves from the listings alone that extraction can create only files, folders and links
/// below `destination` (no link leading out, nothing written through a link, no duplicate, at
/// most `maximumBytes` in all), then extracts it without restoring stored owners, permissions,
/// ACLs or extended attributes; nothing extracted is left writable by group or others, whatever
/// the umask. `destination` is created when missing; every refusal happens
/// before anything is written into it. The destination may be left partly filled when the
/// extraction itself fails: callers extract into a staging folder of their own.
/// Throws KIVError for a refused archive or a failed tar, CancellationError when `cancel` fires,
/// and the platform's error when the destination cannot be created or examined.
/// `checkListing`, when given, sees the plain and the verbose listing first and may refuse the
/// archive by throwing: packages with a signed inventory demand more than a safe tree.
QCoro::Task<> extract(QString archive, QString destination, std::int64_t maximumBytes,
                      CancellationToken cancel,
                      std::function<void(QStringView names, QStringView listing)> checkListing = {},
                      ExtractionLimits limits = {});

/// Proves the listings of an archive safe: `names` is tar's plain listing, `listing` its verbose
/// listing with numeric owners (one line per entry, in the same order). Reads no file and runs
/// nothing; throws KIVError for the first fault found.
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

/// The program that lists and unpacks archives.
inline const QString tarExecutable = QStringLiteral("/usr/bin/bsdtar");

} // namespace PHPBuildSupport
} // namespace kiv
