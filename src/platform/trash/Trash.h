#pragma once

#include <stdexcept>
#include <system_error>

#include <QString>

namespace kiv {

/// The desktop's Trash, where removed items stay recoverable until the user empties it.
/// On Linux this is the freedesktop Trash (`~/.local/share/Trash` with its `files/` and
/// `info/*.trashinfo`, or a `.Trash-<uid>` folder at the top of another file system), which the
/// desktop's file manager shows and restores from.
namespace Trash {

/// Moves the file or folder at `path` to the Trash in one rename and returns its new location.
/// Throws std::runtime_error (platform layer: no KIVError here) naming the item and the reason when
/// the desktop has no Trash for it or the move fails; the item stays where it was then.
QString moveToTrash(const QString &path);

} // namespace Trash
} // namespace kiv
