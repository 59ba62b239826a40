#pragma once

#include <memory>
#include <optional>

#include <QByteArray>
#include <QString>

#include "core/packages/archives/TarCompression.h"
#include "core/packages/archives/TarReading.h"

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
    using Entry = TarReading::Entry;
    using DataSink = TarReading::DataSink;

    /// Opens the archive at `path`. Every failure to read it, here and later, throws KIVError
    /// with `refusal`, the one sentence naming what is read. libarchive is in the archive module
    /// (TarReading): ModuleUnavailable when it cannot be opened.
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

    QString m_refusal;
    std::unique_ptr<TarReading::Archive> m_archive;
};

} // namespace kiv
