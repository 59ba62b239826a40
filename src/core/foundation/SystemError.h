#pragma once

#include <exception>
#include <filesystem>
#include <optional>

#include <QString>

namespace kiv {

/// Throws the platform's own error for a failed system call (`std::system_error` with the errno
/// value), described as "<subject>: <reason>". Basic file and process operations report their
/// failures this way instead of wrapping them in a KIVError.
[[noreturn]] void throwSystemError(int error, const QString &subject);

/// The plain words for a disk that refused a write: "the disk is full" (ENOSPC), "the disk quota
/// is used up" (EDQUOT), "the disk is read-only" (EROFS); none for any other error.
std::optional<QString> diskFailureCause(int error);

/// The same for a failure another program reported in the system's own words ("no space left on
/// device", as Go and C programs print it, in any case); none when `report` names no such error.
std::optional<QString> reportedDiskFailureCause(QStringView report);

/// `copy`'s failure with the cause the disk meant: a full memory file system fails a copy with
/// an input/output error, which is then reported as the full disk (ENOSPC) while the copy's
/// destination still has no room left. Ask it where the copy failed: once its staging folder is
/// gone, the room is back.
std::filesystem::filesystem_error copyFailure(const std::filesystem::filesystem_error &copy);

/// The sentence of an install of `name` that failed for want of room or of a writable disk:
/// "KIV could not install <name>: the disk is full." (over quota, read-only); none for any other
/// failure. A file copy into a full memory file system reports an input/output error: that one
/// counts as the full disk's when the copy's destination has no room left.
std::optional<QString> installDiskFailure(const std::exception &error, const QString &name);

} // namespace kiv
