#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include <QByteArray>
#include <QObject>
#include <QString>

#include "core/packages/archives/TarCompression.h"

namespace kiv {

/// Tar archives read in this process with their format fixed, as GzipTarReader reads them. The
/// implementation (on libarchive) lives in the module `kiv-libarchive.so`, which a program opens
/// when it first unpacks an archive, so one that unpacks none never maps libarchive and the
/// libraries it brings. It reports failures as values: GzipTarReader words them.
class TarReading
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

    /// One open archive. Not thread-safe: it belongs to one thread at a time.
    class Archive
    {
    public:
        enum class Step
        {
            entry,
            end,
            failed,
        };
        virtual ~Archive() = default;
        /// The next entry into `entry`, or the end of the archive. Skips whatever of the previous
        /// entry's data was not read.
        virtual Step next(Entry &entry) = 0;
        /// Passes the current entry's data to `sink`, block by block; false when it cannot be
        /// read. What `sink` throws passes through.
        virtual bool readData(const DataSink &sink) = 0;
    };

    virtual ~TarReading() = default;

    /// The archive at `path` opened with exactly one `compression` layer and the tar reader;
    /// nullptr when it cannot be opened. Throws std::bad_alloc when the reader cannot be made.
    virtual std::unique_ptr<Archive> open(const QString &path, TarCompression compression) const = 0;

    /// The module's implementation, opened on first use. Throws ModuleUnavailable with one
    /// sentence naming the module when it cannot be opened.
    static const TarReading &instance();
};

} // namespace kiv

#define KIV_TAR_READING_IID "org.kiv.TarReading/1"
Q_DECLARE_INTERFACE(kiv::TarReading, KIV_TAR_READING_IID)
