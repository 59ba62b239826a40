#pragma once

#include <cstdint>
#include <optional>

#include <QByteArray>
#include <QString>

#include <nlohmann/json_fwd.hpp>

#include "core/routing/WebTool.h"

struct stat;

namespace kiv {

/// Which release of a Go-built tool an executable is, read from the build information the Go
/// linker embeds (the ELF section ".go.buildinfo"), never by starting the program. Every
/// malformed, truncated or out-of-bounds input gives no version; nothing here throws.
namespace GoBuildVersion {

/// What makes a file the very file it was: its device, inode, size and both times, taken from
/// the path itself without following a final symbolic link.
struct FileIdentity
{
    std::int64_t device = 0;
    std::uint64_t inode = 0;
    std::int64_t size = 0;
    std::int64_t modifiedSeconds = 0;
    std::int64_t modifiedNanoseconds = 0;
    std::int64_t changedSeconds = 0;
    std::int64_t changedNanoseconds = 0;

    /// The identity of the regular file at `path`; none for anything else, a link included.
    static std::optional<FileIdentity> read(const QString &path);
    static FileIdentity of(const struct stat &status);

    friend bool operator==(const FileIdentity &, const FileIdentity &) = default;
};

/// JSON: the seven fields as integers, in the order above.
void to_json(nlohmann::ordered_json &json, const FileIdentity &identity);
void from_json(const nlohmann::ordered_json &json, FileIdentity &identity);

/// The module information text of the executable at `path` (the lines "path", "mod", "dep",
/// "build" ...), or none. At most 4 MiB of the file are read, and only when the file is still
/// the same one at the path afterwards.
std::optional<QString> moduleInformation(const QString &path);

/// The release version of `tool` that the executable at `path` was built as, or none.
std::optional<QString> versionOf(const QString &path, WebTool tool);

/// The release version of `tool` named by a module information text, or none.
std::optional<QString> versionIn(const QString &moduleInformation, WebTool tool);

/// "v1.4.4" -> "1.4.4": a release version without its leading "v"; none for a development
/// marker, a pseudo-version, a pre-release of a zero patch ("-0.") or more than 96 characters.
std::optional<QString> release(const QString &version);

} // namespace GoBuildVersion
} // namespace kiv
