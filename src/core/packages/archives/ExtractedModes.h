#pragma once

#include <sys/types.h>

#include <QString>

namespace kiv {

/// The modes an unpacked tree keeps, whatever the archive stored and whatever the umask.
namespace ExtractedModes {

/// Gives every folder below `folder` owner read, write and search access and at most read and
/// search to group and others, and takes write access from group and others on every file.
/// Stored modes are applied less the umask: a folder stored as 0555 would otherwise be a tree
/// its own user cannot change or remove, and a umask such as 002 (or 000) would leave one that
/// others could change. A folder is opened only after its mode was set, so the walk reaches
/// below one stored without access. Links are left alone. `folder` itself gets `folderMode`
/// (without write access for group and others). Throws the file system's error.
void settle(const QString &folder, mode_t folderMode);

} // namespace ExtractedModes
} // namespace kiv
