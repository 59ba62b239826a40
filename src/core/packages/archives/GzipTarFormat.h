#pragma once

#include <QString>

namespace kiv {

/// The one archive format the package catalogues publish. The archive reader reads nothing else
/// whatever the file holds (GzipTarReader); this first look refuses a file of another kind
/// early, in the catalogue's own words, before any reading starts.
namespace GzipTarFormat {

/// Requires the file at `path` to be gzip-compressed and to begin, once decompressed, with a
/// POSIX tar header (the "ustar" mark and a correct checksum); with `acceptsPreUstarHeader`, also
/// with the older header of the same layout that has no mark but a correct checksum and a name.
/// Reads only the first blocks; a final symbolic link is not followed and a file that is not
/// regular is refused. Throws KIVError with `refusal`, or the platform's error when the file
/// cannot be opened or read. Thread-safe.
void require(const QString &path, const QString &refusal, bool acceptsPreUstarHeader = false);

} // namespace GzipTarFormat
} // namespace kiv
