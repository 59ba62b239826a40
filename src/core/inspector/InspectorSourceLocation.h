#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include <QString>

namespace kiv {

/// One line of an existing PHP source file on this machine, to show and open in an editor. Made
/// only from a reported file and line or from file references in log text; anything that does
/// not name an existing regular file gives no location. Any thread.
struct InspectorSourceLocation
{
    /// The standardised path of an existing regular file.
    QString file;
    /// Counted from 1.
    std::int64_t line = 1;

    bool operator==(const InspectorSourceLocation &) const = default;

    /// "<path>:<line>".
    QString id() const;
    /// "<file name>:<line>".
    QString label() const;

    /// The location of a file and line reported by running PHP. A relative file is taken from
    /// `base`; stream paths ("phar://...") and anything that is no regular file give nothing. The
    /// line is clamped into 1...100,000,000 (1 when absent).
    static std::optional<InspectorSourceLocation> local(const QString &file, std::optional<std::int64_t> line,
                                                        const std::optional<QString> &base = std::nullopt);
    /// The PHP file references in log text ("path:12", "path(12)", "path on line 12") that name
    /// existing files: at most 100, in order, without repeats. Only the first 100,000 characters
    /// and the first 100 references are looked at.
    static std::vector<InspectorSourceLocation> inLog(const QString &text);
};

} // namespace kiv
