#pragma once

#include <QString>

namespace kiv {

/// Removes the folder at `path` with everything in it, as `QDir::removeRecursively` does, but only
/// for an absolute path: an empty path names no folder and is left alone (returns true), and a
/// relative one is refused (returns false). `QDir("")` is the working folder, so a path that was
/// cleared to mean "nothing to remove" would otherwise take the working folder with it.
bool removeFolderTree(const QString &path);

} // namespace kiv
