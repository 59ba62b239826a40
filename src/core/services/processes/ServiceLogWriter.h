#pragma once

#include <mutex>

#include <QByteArray>
#include <QString>

namespace kiv {

/// Appends a server's output to its `service.log`: the raw bytes, nothing added. The file is
/// created owner-only, appended to across launches, and started afresh once it has passed
/// 2,000,000 bytes, so it never grows beyond about 2.1 MB. Thread-safe.
class ServiceLogWriter
{
public:
    static constexpr qint64 restartSize = 2'000'000;
    /// A chunk larger than this is cut to its tail.
    static constexpr qint64 largestChunk = 100'000;

    explicit ServiceLogWriter(QString path);

    const QString &path() const { return m_path; }
    /// Writes one chunk. Never fails: a chunk that cannot be written is dropped, because a
    /// server must keep running when its log cannot be kept.
    void append(const QByteArray &chunk);

    /// The last 100,000 bytes of the log at `path` as UTF-8 text, each invalid sequence (also a
    /// character cut at the start of the window) replaced by U+FFFD; "No log output yet." when
    /// the file cannot be opened.
    static QString tail(const QString &path);

private:
    QString m_path;
    std::mutex m_lock;
};

} // namespace kiv
