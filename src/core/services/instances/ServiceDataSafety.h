#pragma once

#include <functional>
#include <optional>

#include <QString>

#include <qcoro/qcorotask.h>

#include "core/foundation/CancellationToken.h"

namespace kiv {

/// The checks that keep KIV from touching a service's data through a link, or while another
/// program has it open.
namespace ServiceDataSafety {

/// For `services/`, the instance folder and its `data/` in turn, without following links: a
/// missing one is fine, one that is a link or a file is refused. Returns the data folder with
/// links resolved when it exists. Throws KIVError.
std::optional<QString> validateManagedDirectories(const QString &instanceFolder);

/// How much of the look at the data folder a check takes.
enum class Scan
{
    /// Every process that can hold the folder, and what marks a running server.
    everything,
    /// Only what marks a running server, whoever runs it: the folder's `postmaster.pid`, file locks
    /// inside it and sockets listened on inside it. For the steps of a start that leave the data
    /// alone: the start walks every process once, right before it launches its server.
    serverMarks,
    /// The server marks but the lock table, for the steps of a start before any of the data is
    /// read: each is followed, before the data is read or a server launched, by a look that reads
    /// the lock table too, and refuses for what this one passes over. The first read of the lock
    /// table in a while waits for the kernel, so the start pays that wait once, beside its
    /// other work (see `readLockTableAhead`), rather than at its first step.
    serverMarksBeforeData,
};

/// Reads the kernel's lock table once on a pool thread, for nothing but its wait, and returns at
/// once. The first read in a while waits for a grace period of the kernel's; a look that reads the
/// table while this read waits or soon after it waits only for the rest of that wait, or not at
/// all. What every look finds stays what it reads itself.
void readLockTableAhead();

/// Checks the folders as above, then refuses while another process has its working folder or an
/// open file inside the instance's data folder, or a server's marks are there. The scan of `/proc`
/// runs on a pool thread and gives up (refusing) after 3 seconds rather than pass on a partial look.
QCoro::Task<> requireNotInUse(QString instanceFolder, CancellationToken cancel = {},
                              Scan scan = Scan::everything);

/// The same scan for the data folder of a database installation KIV does not manage: the folder
/// itself must be a real folder (not a link).
QCoro::Task<> requireExternalDataNotInUse(QString dataFolder, CancellationToken cancel = {});

/// The data folder must be a real folder whose whole tree holds only folders and regular files.
void validateSnapshotSource(const QString &dataFolder);

/// Copies the tree of `source` to `destination`, which must not exist yet. Folders are made
/// 0700, files keep their permission bits. Throws the platform's error.
void copyTree(const QString &source, const QString &destination);

using CopyStep = std::function<void(const QString &source, const QString &destination)>;

/// Checks `source`, removes whatever is at `destination` (a missing destination is an error),
/// copies with `copy` and checks the copy the same way.
void copySnapshot(const QString &source, const QString &destination, const CopyStep &copy = copyTree);

} // namespace ServiceDataSafety
} // namespace kiv
