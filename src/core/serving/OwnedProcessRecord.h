#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include <QString>

#include <qcoro/qcorotask.h>

namespace kiv {

/// Notes, under the data root, of the long-running programs a KIV process keeps: one small file
/// per program in a folder of the program's owner (a site, the gateway). Should KIV die without
/// stopping them, the next KIV tells its own leftovers from anybody else's program by these
/// notes: the number and start time of the program, which leads its own session, its user and
/// program file, and the number and start time of the KIV process that started it. Start times
/// are the kernel's clock ticks since boot, read the same by every process, so a number reused
/// by another program is never taken for the recorded one.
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

/// Stops every program noted in `folder` whose owner no longer runs, with every process below it
/// or left of its session, and removes its note: SIGTERM, then SIGKILL for what is left after a
/// grace period. A note whose program has ended stops what still lives of its session. Every
/// process stopped shows itself as the session's own: the noted program by its start time, user
/// and program file, each other one by the noted user and a start no earlier than the program's.
/// A program whose owner still runs (this process, or another KIV on the same data root) is left
/// alone with its note, and so is anything now carrying a recorded number with another start
/// time. Returns, with the number of processes it stopped, once they are gone (or, for one that
/// will not die, after a bounded wait).
QCoro::Task<std::size_t> stopLeftovers(QString folder);

/// The processes of the programs noted in `folder` that still run, whoever their owner is, by
/// the same tests as `stopLeftovers`.
std::vector<pid_t> runningLeftovers(const QString &folder);

} // namespace OwnedProcessRecord
} // namespace kiv
