#pragma once

#include <functional>
#include <memory>

#include <QString>
#include <qcoro/qcorotask.h>

#include "core/foundation/FileDescriptor.h"

namespace kiv {

/// Carries a dump program's output into a restore program while it runs, writing the same bytes
/// into the logical backup: the restore does not wait for the whole dump, and the backup is still
/// whole once the dump has ended. Made on the main thread; `relay()` runs on a pool thread.
class ExternalDatabaseDumpRelay
{
public:
    /// Opens `backup`, which must exist as a regular file (made private beforehand; a link is not
    /// followed), emptied, and makes the two pipes. Throws KIVError or the platform's error.
    explicit ExternalDatabaseDumpRelay(const QString &backup);

    /// The write end for the dump program's standard output.
    std::shared_ptr<FileDescriptor> dumpOutput() const { return m_dumpOutput; }
    /// The read end for the restore program's standard input.
    std::shared_ptr<FileDescriptor> restoreInput() const { return m_restoreInput; }

    /// Relays while `dumping` and `restoring` run (both started, each holding its end above, no
    /// other copy of the ends kept) and returns once all three have ended, so no program outlives
    /// the step. Throws the failure that caused the others: the backup's (which closes both pipes,
    /// so neither program waits on it), else the dump's (which cuts the restore's input short),
    /// else the restore's. A restore that stops reading early leaves the rest of the dump going
    /// into the backup alone, so the backup is whole whenever the dump succeeded; it is flushed to
    /// disk before this returns. `dumped` runs once the dump has succeeded.
    QCoro::Task<> run(QCoro::Task<> dumping, QCoro::Task<> restoring, std::function<void()> dumped = {});

private:
    QString m_backup;
    FileDescriptor m_file;
    FileDescriptor m_fromDump;
    FileDescriptor m_toRestore;
    std::shared_ptr<FileDescriptor> m_dumpOutput;
    std::shared_ptr<FileDescriptor> m_restoreInput;
};

} // namespace kiv
