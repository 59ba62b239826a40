#pragma once

#include <cstdint>

#include <QString>

#include <qcoro/qcorotask.h>

#include "core/foundation/CancellationToken.h"

namespace kiv {

/// Unpacking of the build's verified upstream archives.
namespace PHPBuildArchive {

/// Unpacks `archive`, a verified file of the build-download cache, into `destination` through
/// the one safe extraction, with `maximumBytes` of content at most. Upstream sources come as
/// gzip, xz or bzip2 tar archives; the layer is read from the file's first bytes (its digest was
/// pinned, so its kind is known) and the reader is then fixed to it; tar headers of the format
/// before POSIX are accepted. Anything else is refused as an archive that is not a
/// gzip-compressed tar archive.
QCoro::Task<> unpack(QString archive, QString destination, std::int64_t maximumBytes,
                     CancellationToken cancel);

} // namespace PHPBuildArchive
} // namespace kiv
