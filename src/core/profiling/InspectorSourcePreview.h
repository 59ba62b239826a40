#pragma once

#include <cstdint>
#include <map>
#include <optional>

#include <QString>

namespace kiv {

/// The text of a profiled function's source file for the profile explorer, by line. Files are
/// the user's own but of any size, so only a bounded prefix is ever read. Any thread.
struct InspectorSourcePreview
{
    /// The largest file previewed, in bytes.
    static constexpr std::int64_t largestFile = 2'000'000;
    /// Each line is cut to this many user-perceived characters.
    static constexpr qsizetype longestLine = 2'000;

    /// Line texts by their number, counted from 1.
    std::map<std::int64_t, QString> lines;
    /// Why there are no lines, when there are none to show.
    std::optional<QString> message;

    /// Reads at most one byte more than `largestFile` of `path`, decodes it as UTF-8 (invalid
    /// sequences replaced) and splits it at every line feed, so a final line feed gives an empty
    /// last line. A larger file, or one that cannot be opened or read, gives no lines and a
    /// message. Never throws.
    static InspectorSourcePreview read(const QString &path);
};

} // namespace kiv
