#pragma once

#include <QString>

#include "core/foundation/FileDescriptor.h"
#include "core/packages/archives/GzipTarReader.h"

namespace kiv {

/// Writes proved archive entries below one folder: files, folders and symbolic links only, with
/// nothing of the stored metadata but the permission bits (less the process's umask, and never
/// set-user-ID, set-group-ID or sticky) and the modification time. No owner, ACL, extended
/// attribute (file capabilities are one) or file flag is ever written. Every path is walked
/// from the folder one component at a time without following a symbolic link, so nothing is
/// written outside it even when the tree changes meanwhile; a missing parent folder is made.
/// Folders are made owner-searchable whatever their stored mode, so that later entries can
/// land inside. Not thread-safe.
class ArchiveTreeWriter
{
public:
    /// Opens `folder`, which must be a real folder. Throws the platform's error.
    explicit ArchiveTreeWriter(const QString &folder);

    /// Writes `entry`, taking a file's data from `reader`. An entry that is neither file, folder
    /// nor symbolic link fails with the platform's error EINVAL. An existing entry of the same
    /// name is replaced unless one of the two is a folder (a folder stays a folder, a file
    /// cannot replace a folder). Throws the platform's error.
    void write(const GzipTarReader::Entry &entry, GzipTarReader &reader);

private:
    FileDescriptor parentOf(const QByteArray &path, QByteArray &name) const;

    QString m_folder;
    FileDescriptor m_descriptor;
};

} // namespace kiv
