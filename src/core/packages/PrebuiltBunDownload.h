#pragma once

#include <cstdint>
#include <functional>

#include <QByteArray>
#include <QString>
#include <QStringList>
#include <QStringView>

#include "core/packages/FileInventory.h"

namespace kiv {

/// KIV's signed Bun packages: their catalogue, and the folders and files of an installed Bun,
/// which nobody but the user may change. No state.
namespace PrebuiltBunDownload {

/// True when `path` is a safe relative path: not empty, at most 511 UTF-8 bytes, no leading,
/// trailing or doubled "/", no "." or ".." piece, no backslash, "%", ":", "?" or "#", no line
/// break and no ASCII control character.
bool safePath(QStringView path);

/// Opens `root` (its own links resolved) and then each of `components` below it, one at a time
/// relative to the folder opened before and never following a symbolic link, and requires each
/// to be a folder of the user that no one else can write. With `create`, the root and missing
/// components (mode 0700) are created first. Returns the resolved root with the components
/// appended. Folders created before a failure stay. Throws KIVError; the root's creation
/// throws the platform's error. Thread-safe.
QString ownedDirectory(const QString &root, const QStringList &components, bool create);

/// The bytes of a regular file of the user with one link, that no one else can write, at most
/// `limit` bytes long, and unchanged while it was read (same status before and after, and the
/// path still names it). A final symbolic link is never followed. Throws KIVError; a failed read
/// throws the platform's error. Thread-safe.
QByteArray read(const QString &path, std::int64_t limit);

/// The inventory of every file below a Bun package folder except a top-level "receipt.json":
/// at most 11 folder levels, 4,096 entries and 400,000,000 bytes, every folder owned and
/// private, every file read with `read`. Comparable with a package's signed `files` map.
FileInventory::Digests fileDigests(const QString &folder);

namespace detail {
/// `read`, calling `whileOpen` after the file's first status was taken and before it is read:
/// lets tests change the file at exactly that moment.
QByteArray read(const QString &path, std::int64_t limit, const std::function<void()> &whileOpen);
} // namespace detail

} // namespace PrebuiltBunDownload
} // namespace kiv
