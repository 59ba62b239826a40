#pragma once

#include <memory>

#include <QByteArrayView>
#include <QString>
#include <QStringList>
#include <qcoro/qcorotask.h>

#include "core/foundation/CancellationToken.h"
#include "core/foundation/FileDescriptor.h"

namespace kiv {

/// File work shared by everything that brings databases over: feeding a logical backup into a
/// client program, and writing small private files.
namespace ExternalDatabaseCopyFiles {

/// Runs `executable` with the backup `file` (a regular file, never a link) as its standard input
/// until it ends, `timeout` seconds pass or `cancel` fires; a stopped run ends its whole process
/// tree. The client's output is read and dropped: it is never shown.
/// Throws KIVError, CancellationError or the platform's error.
QCoro::Task<> restore(QString executable, QStringList arguments, QString file, double timeout,
                      CancellationToken cancel);

/// `restore` reading from a pipe's read end that another program fills as the client runs
/// (closed here once the client has started or could not be).
QCoro::Task<> restoreFrom(QString executable, QStringList arguments, std::shared_ptr<FileDescriptor> input,
                          double timeout, CancellationToken cancel);

/// Replaces the file at `path` with `bytes`, owner-only (0600) and atomically. Refuses a path
/// that holds a link or another non-regular file, before writing and again just before the
/// rename; no temporary file is left behind after a failure.
void writePrivate(QByteArrayView bytes, const QString &path);

} // namespace ExternalDatabaseCopyFiles
} // namespace kiv
