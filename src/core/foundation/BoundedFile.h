#pragma once

#include <cstdint>

#include <QByteArray>
#include <QString>

namespace kiv {

/// Reading files whose size KIV does not control (stored records, project files, receipts).
namespace BoundedFile {

/// The bytes of a regular file of at most `limit` bytes. A symbolic link at the path is not
/// followed (the platform's error), a file of another kind or larger than the limit is refused
/// (a FIFO without waiting for a writer),
/// and a file that grows past the limit while it is read is refused too. Throws KIVError for a
/// refusal, the platform's error when the file cannot be opened or read.
QByteArray read(const QString &path, std::int64_t limit);

} // namespace BoundedFile
} // namespace kiv
