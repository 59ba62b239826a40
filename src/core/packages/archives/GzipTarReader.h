#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <optional>

#include <QByteArray>
#include <QString>

#include "core/packages/archives/TarCompression.h"

struct archive;

namespace kiv {

/// Reads a gzip-compressed tar archive in this process with the format fixed: exactly one gzip
/// layer and the tar reader (ustar, pax and GNU headers), nothing detected from the content. A
/// general tar program guesses the format from the bytes, and text hidden in an archive (a
/// uuencoded block, another compressed frame) can make it read cpio, zip or an mtree
/// description, which names files anywhere on the disk. Nothing here ever reads those.
/// Not thread-safe: one reader belongs to one thread at a time.
class GzipTarReader
{
public:
    struct Entry
    {
        QByteArray path; ///< as stored
        /// As a long listing shows it: '-' file, 'd' folder, 'l' symbolic link, 'h' hard link,
        /// 'c', 'b', 'p', 's' for devices, pipes and sockets, '?' for anything else.
        char type = '?';
        mode_t permissions = 0; ///< the stored permission bits, 07777 at most
        std::int64_t size = 0;
        QByteArray linkTarget; ///< of symbolic and hard links
        std::int64_t linkCount = 0;
        std::int64_t userId = 0;
        std::int64_t groupId = 0;
        std::int64_t modified = 0; ///< seconds since 1970
    };

    /// Receives the current entry's data: bytes at `offset` in the file (a sparse file leaves holes).
    using DataSink = std::function<void(std::int64_t offset, const char *bytes, std::size_t size)>;

    /// Opens the archive at `path`. Every failure to read it, here and later, throws KIVError
    /// with `refusal`, the one sentence naming what is read.
    GzipTarReader(const QString &path, QString refusal, TarCompression compression = TarCompression::gzip);
    ~GzipTarReader();
    GzipTarReader(const GzipTarReader &) = delete;
    GzipTarReader &operator=(const GzipTarReader &) = delete;

    /// The next entry, or nothing at the end of the archive. Skips whatever of the previous
    /// entry's data was not read.
    std::optional<Entry> next();

    /// Passes the current entry's data to `sink`, block by block.
    void readData(const DataSink &sink);

private:
    [[noreturn]] void fail() const;

    archive *m_archive = nullptr;
    QString m_refusal;
};

} // namespace kiv
