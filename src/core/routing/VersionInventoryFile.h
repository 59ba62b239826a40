#pragma once

#include <cstdint>

#include <QByteArray>
#include <QString>

namespace kiv {

/// The bounded, link-safe reader of small metadata files such as tool receipts: the file is read
/// through one descriptor opened without following a final link, and refused when it changes or
/// is replaced while it is read.
namespace VersionInventoryFile {

inline constexpr std::int64_t largestLimit = 128'000'000;

/// The bytes of the regular file at `path`, at most `limit` of them. Throws KIVError.
QByteArray read(const QString &path, std::int64_t limit);

} // namespace VersionInventoryFile
} // namespace kiv
