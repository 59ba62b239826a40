#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include <QByteArray>
#include <QString>
#include <QUuid>
#include <qcoro/qcorotask.h>

#include "core/foundation/DataRoot.h"
#include "core/foundation/StoredDate.h"
#include "core/inspector/InspectorEvent.h"

namespace kiv {

/// Received events kept across launches: one private JSON file per event in
/// `inspector/dumps`, at most 500 files and 16,000,000 bytes, the oldest dropped to make room.
/// A file is written under a temporary name, flushed and then hard-linked into place, so an
/// interrupted write leaves at most a temporary file, never a torn or replaced record; the next
/// opening puts such a file in place, drops it as a duplicate or quarantines it in
/// `inspector/dumps-recovery`. After any failure the store refuses to write ("blocked") and
/// leaves every file alone until the user clears it.
///
/// Operations run one at a time; `append` and `clear` run off the main thread.
class InspectorDumpHistory : public std::enable_shared_from_this<InspectorDumpHistory>
{
public:
    struct Record
    {
        QUuid id;
        StoredDate date;
        std::int64_t bytes = 0;
    };

    struct Opened
    {
        std::shared_ptr<InspectorDumpHistory> store;
        /// Newest first.
        std::vector<InspectorEvent> events;
        std::optional<QString> error;
    };

    static constexpr int mostFiles = 500;
    static constexpr std::int64_t mostBytes = 16'000'000;
    static constexpr std::int64_t largestFile = 270'000;

    /// Opens the store of a data root on the calling thread. Never throws: a failure gives a
    /// blocked, empty store and the sentence to show.
    static Opened open(const DataRoot &root);

    /// Saves one event; throws KIVError or the platform's error, and blocks the store on failure.
    QCoro::Task<> append(InspectorEvent event);
    /// Deletes the saved history and the recovery folder and makes the store writable again.
    QCoro::Task<> clear();

    /// The same operations on the calling thread, for the background work and for tests.
    void appendNow(const InspectorEvent &event);
    void clearNow();

    bool isBlocked() const;
    std::vector<Record> records() const;
    const QString &directory() const { return m_directory; }

    /// The store folder and the recovery folder of a data root.
    static QString directory(const DataRoot &root);
    static QString recoveryDirectory(const DataRoot &root);

private:
    InspectorDumpHistory(QString directory, std::vector<Record> records, bool blocked);

    mutable std::mutex m_mutex;
    QString m_directory;
    std::vector<Record> m_records;
    bool m_blocked = false;
};

} // namespace kiv
