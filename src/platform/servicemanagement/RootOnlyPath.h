#pragma once

#include <optional>

#include <QString>

namespace kiv {

/// Whether a file that root is going to run could be swapped by anyone but root. A program run
/// as root must be a regular file owned by root that no one else may write, and every folder on
/// the way to it must be owned by root and writable only by root; a folder that others may write
/// (such as /tmp) passes only with its sticky bit set and the entry below it owned by root, since
/// then no other user can rename or remove that entry. The check follows the resolved path, so a
/// symbolic link is judged by where it leads (callers run that resolved path, not the link).
namespace RootOnlyPath {

/// The resolved path of `path`, or nothing when it does not resolve to an existing file.
std::optional<QString> resolved(const QString &path);

/// The first place on the way to `path` (resolved) that another user could replace or change,
/// or nothing when only root can change the file.
std::optional<QString> replaceablePlace(const QString &path);

} // namespace RootOnlyPath
} // namespace kiv
