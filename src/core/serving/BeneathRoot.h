#pragma once

#include <QByteArrayView>

#include "core/foundation/FileDescriptor.h"

namespace kiv {

/// Opening a path beneath an open folder without following any symbolic link on the way, so a
/// path can never lead outside that folder, whatever was swapped in since it was checked.
namespace BeneathRoot {

/// Opens `relative` ("." for the folder itself; pieces separated by "/", none of them empty,
/// "." or "..") beneath the folder `root` with `flags` (close-on-exec and no controlling
/// terminal are added). Uses openat2 with beneath and no-link resolution where the kernel has
/// it, else `walk`. When nothing is opened, errno tells why: ELOOP for a link on the way,
/// ENOENT or ENOTDIR for a path that does not lead anywhere.
FileDescriptor open(int root, QByteArrayView relative, int flags);

/// The same through one folder at a time, each opened without following a link: for kernels
/// without openat2.
FileDescriptor walk(int root, QByteArrayView relative, int flags);

} // namespace BeneathRoot
} // namespace kiv
