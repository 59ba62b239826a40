#pragma once

#include <QString>

namespace kiv {

/// Removes the folder at `path` with everything in it, as `QDir::removeRecursively` does, but only
/// for an absolute path: an empty path names no folder and is left alone (returns true), and a
/// relative one is refused (returns false). `QDir("")` is the working folder, so a path that was
/// cleared to mean "nothing to remove" would otherwise take the working folder with it.
bool removeFolderTree(const QString &path);

/// Removes the real folder at `path` with everything in it that lies on the same mount as the
/// folder it is in. A mount found inside (a bind mount among them, whatever its file system) is
/// left with everything in it, and so is `path` itself when it is a mount; links are removed
/// themselves, never followed. False when anything was left or `path` is no real folder.
bool removeFolderTreeOnItsMount(const QString &path);

} // namespace kiv
