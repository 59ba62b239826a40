#pragma once

#include <QString>

namespace kiv {

/// The one form in which folders are compared: absolute, with "." and ".." removed by the text
/// alone, then every symbolic link along the path resolved. The part of the path that does not
/// exist is kept as written after the resolved part, so a folder that is gone still has a stable
/// form. No trailing "/" (except for "/" itself). Relative paths are taken from the current folder.
QString canonicalPath(const QString &path);

/// `path` as the kernel resolves it: every link and ".." taken in order, so a ".." after a link
/// leads to the parent of the link's target, not to the link's own folder. Where some part does
/// not exist, `canonicalPath`'s form.
QString resolvedPath(const QString &path);

/// `path` made absolute and standardized by its text alone, without touching the disk.
QString standardizedPath(const QString &path);

/// `path` made absolute from the current folder, with empty and "." components dropped but ".."
/// kept: after a symbolic link, ".." leads where the kernel resolves it, not to the link's own
/// folder, so only the kernel may take it away. "/" stays "/".
QString absolutePath(const QString &path);

/// The folder holding `path` ("/" for a top-level entry); `path` is absolute, without a trailing "/".
QString parentPath(const QString &path);
/// The last component of `path`; `path` is without a trailing "/".
QString lastPathComponent(const QString &path);

} // namespace kiv
