#pragma once

#include <QString>
#include <QStringView>

#include <qcoro/qcorotask.h>

#include "core/foundation/CancellationToken.h"
#include "core/packages/services/PrebuiltServicePackage.h"

namespace kiv {

/// The file rules of signed service-engine packages: an archive must hold exactly the package's
/// signed inventory and nothing that could write elsewhere; the folders holding installed
/// packages are real folders under the data root; and an installed package is compared file by
/// file with its inventory, and its programs checked, before any of them runs. No state; the
/// blocking operations are thread-safe and meant for a worker thread.
namespace ServicePackageFiles {

/// Lists the archive, refuses it unless its entries are exactly the inventory's files and their
/// folders (`validateArchive`, then the shared safe-extraction proof), creates `destination`
/// (mode 0700; its parent must exist and it must not) and unpacks into it through the shared safe
/// extraction (no stored owners, ACLs or extended attributes; stored modes less the umask, every
/// folder then with owner access); then clears group and other write access and the set-id and
/// sticky bits of every file. Leaves what it created for the caller to remove when it
/// fails. Throws KIVError, CancellationError, and the platform's file errors.
QCoro::Task<> extract(QString archive, QString destination, PrebuiltServiceDownload::Package package,
                      CancellationToken cancel);

/// The archive rules on tar's plain listing `names` and verbose listing `details` (one line per
/// entry, in archive order): only regular files of the inventory and the folders above them, each
/// once, at most 150,000 entries and 6 GiB in all, and every inventory file present. Throws
/// KIVError.
void validateArchive(QStringView names, QStringView details, const PrebuiltServiceDownload::Package &package);

/// Compares the installed package folder with the inventory: no link, no special file, no file
/// with a second hard link, no file outside the inventory, and every listed file present with its
/// signed SHA-256. Files are digested in 1 MiB chunks, so memory stays small for any package.
/// Throws KIVError, CancellationError, and the platform's error for a folder that cannot be listed.
void verify(const QString &folder, const PrebuiltServiceDownload::Package &package,
            const CancellationToken &cancel = {});

/// Requires the server program and every client program to be a regular file (not a link) that
/// this user may run and that is a native program for this computer. A missing one throws the
/// platform's error; every other refusal throws KIVError.
void validateEntrypoints(const QString &folder, const PrebuiltServiceDownload::Package &package);

/// Creates `folder` and the folders between it and `root` (the root with its parents when
/// missing), each new one with mode 0700, and requires each to be a real folder. Throws KIVError
/// for a folder outside the root or replaced by a link or file, and the platform's errors.
void createDirectory(const QString &folder, const QString &root);

/// Requires `folder`, every folder above it up to `root`, and `root` itself to be real folders
/// (not links, not files). Throws KIVError, or the platform's error for a missing one.
void requireDirectory(const QString &folder, const QString &root);

/// The SHA-256 of the file as 64 lower-case hexadecimal characters, read in 1 MiB chunks.
/// Throws CancellationError, and the platform's errors for open and read.
QString digest(const QString &file, const CancellationToken &cancel = {});

} // namespace ServicePackageFiles
} // namespace kiv
