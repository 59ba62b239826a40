#pragma once

#include <cstdint>
#include <mutex>
#include <optional>

#include <QString>
#include <QUuid>

#include <qcoro/qcorotask.h>

#include "core/foundation/CancellationToken.h"
#include "core/inspector/InspectorLogs.h"

namespace kiv {

/// Reads the tail of one log file again only when the file changed on disk (any change of its
/// identity: rename onto the path, rotation, truncation, append, touch, owner or mode), so a
/// log browser may poll it cheaply: an unchanged file costs one status query. Calls are
/// serialised; any thread.
class InspectorLogReader
{
public:
    /// What the reader published last; a new `generation` for every publication.
    struct Update
    {
        InspectorLogSnapshot snapshot;
        QUuid generation;
    };

    explicit InspectorLogReader(std::int64_t maximumBytes);

    /// The tail of `path` when it changed since the last publication (or `force`), else nothing.
    /// A missing file publishes an empty snapshot once. Throws KIVError "Choose a regular log
    /// file." for a folder or another non-regular file, the platform's error for other status
    /// and read failures, and CancellationError; a failed call changes nothing stored.
    std::optional<InspectorLogSnapshot> readIfChanged(const QString &path, bool force,
                                                      const CancellationToken &cancel = {});
    /// The same on a pool thread, for the main thread.
    static QCoro::Task<std::optional<InspectorLogSnapshot>>
    readIfChangedInBackground(std::shared_ptr<InspectorLogReader> reader, QString path, bool force,
                              CancellationToken cancel = {});

    std::optional<Update> current() const;

private:
    struct Revision
    {
        QString path;
        std::int32_t device = 0;
        std::uint64_t inode = 0;
        std::int64_t size = 0;
        std::int64_t modifiedSeconds = 0;
        std::int64_t modifiedNanoseconds = 0;
        std::int64_t changedSeconds = 0;
        std::int64_t changedNanoseconds = 0;
        bool operator==(const Revision &) const = default;
    };
    static std::optional<Revision> revision(const QString &path);
    std::optional<InspectorLogSnapshot> publish(InspectorLogSnapshot snapshot);

    mutable std::mutex m_mutex;
    std::optional<Revision> m_revision;
    std::optional<QString> m_missingPath;
    std::optional<Update> m_current;
    const std::int64_t m_maximumBytes;
};

} // namespace kiv
