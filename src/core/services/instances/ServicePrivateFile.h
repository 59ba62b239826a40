#pragma once

#include <QByteArrayView>
#include <QString>

namespace kiv {

/// Files that hold credentials, keys or client configuration: created owner-only (0600) from the
/// first byte, written whole and renamed into place, so they are never readable by others even
/// for a moment and a reader sees either the old or the new content.
namespace ServicePrivateFile {

/// Refuses a target that exists and is not a regular file (a link or folder put in its place):
/// before the write with the sentence `replaced`, and just before the rename with `changed`, each
/// naming the file for the user. Throws KIVError for those, the platform's error otherwise.
void write(const QString &path, QByteArrayView bytes, const QString &replaced, const QString &changed);

} // namespace ServicePrivateFile
} // namespace kiv
