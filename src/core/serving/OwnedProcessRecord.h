#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>

#include <QString>

#include <qcoro/qcorotask.h>

namespace kiv {

/// Notes, under the data root, of the long-running programs a KIV process keeps: one small file
/// per program in a folder of the program's owner (a site, the gateway). Should KIV die without
/// stopping them, the next KIV tells its own leftovers from anybody else's program by these
/// notes: the program's number and start time, and those of the KIV process that started it.
/// Start times are the kernel's clock ticks since boot, read the same by every process, so a
/// number reused by another program is never taken for the recorded one.
namespace OwnedProcessRecord {

/// A program as one note names it.
struct Recorded
{
    pid_t pid = 0;
    std::int64_t startTicks = 0;
};

/// Notes in `folder` (made 0700 when missing) that the running program `pid` was started by the
/// process `owner`. Returns what the note names, or nothing when the program is gone already or
/// the note could not be written: a note is a help for later, never a reason to fail a start.
std::optional<Recorded> write(const QString &folder, pid_t pid, pid_t owner);

/// Removes the note of `program` from `folder`, unless it names another program meanwhile.
void remove(const QString &folder, const Recorded &program);

/// Stops every program noted in `folder` whose owner no longer runs, with every process of its
/// session, and removes its note: SIGTERM, then SIGKILL for what is left after a grace period.
/// Notes whose program has ended go too. A program whose owner still runs (this process, or
/// another KIV on the same data root) is left alone with its note, and so is anything now
/// carrying a recorded number with another start time. Returns once the stopped ones are gone
/// (or, for one that will not die, after a bounded wait).
QCoro::Task<> stopLeftovers(QString folder);

} // namespace OwnedProcessRecord
} // namespace kiv
