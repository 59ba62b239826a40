#pragma once

#include <cstdint>
#include <vector>

#include <QString>
#include <QStringList>

namespace kiv {

/// One entry of a log: a first line and the lines that continue it (a stack trace, an indented
/// context block).
struct InspectorLogEntry
{
    /// Position among all entries split from the text, from 0; kept when older entries are dropped.
    std::int64_t id = 0;
    /// The first 400 characters of the entry's first line, as written.
    QString headline;
    /// Every line of the entry, joined with line feeds.
    QString text;
    /// "EMERGENCY" ... "DEBUG", or "OUTPUT" when the first line names no level.
    QString level;

    bool operator==(const InspectorLogEntry &) const = default;
};

/// The entries of the tail of one log file.
struct InspectorLogSnapshot
{
    std::vector<InspectorLogEntry> entries;
    /// The file held more than was read, so the read began inside it.
    bool truncated = false;
    std::int64_t bytesRead = 0;

    bool operator==(const InspectorLogSnapshot &) const = default;
};

/// Stateless log operations; any thread.
namespace InspectorLogs {

/// The most a read takes from one file, whatever the caller asks.
inline constexpr std::int64_t largestRead = 2'000'000;
/// The most entries one read keeps: the newest.
inline constexpr std::size_t entryLimit = 2'000;

/// The regular "*.log" files directly in `folder` (hidden ones skipped), newest-looking name
/// first in file-browser order. Never throws: an unreadable folder lists nothing.
QStringList files(const QString &folder);
/// The last `maximumBytes` (1 to 2,000,000) bytes of the file as entries; a partial first line
/// of a tail is dropped. Throws the platform's error.
InspectorLogSnapshot read(const QString &path, std::int64_t maximumBytes);
/// Splits log text into entries and detects each entry's level.
std::vector<InspectorLogEntry> parse(const QString &text);

} // namespace InspectorLogs

} // namespace kiv
