#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

namespace kiv {

/// Reads the process table (from /proc) to find a process's descendants and to check that a
/// remembered process is still the same process, so that a reused process id is never signalled.
namespace OwnedCommandChildren {

/// One process, named by its id and its start time: a later check cannot be fooled by a new
/// process that reused the number.
struct Identity
{
    std::int32_t pid = 0;
    std::int64_t seconds = 0;      ///< start time, whole seconds since 1970
    std::int32_t microseconds = 0; ///< sub-second part of the start time

    /// The process still runs: same start time, and not ended (see `ProcessEntry::hasEnded`).
    bool isAlive() const;

    /// Sends `signal` only when this very process still runs (as `isAlive` tells).
    /// The check and the signal go through one process descriptor, so a number that is reused in
    /// between is never signalled. Returns whether the signal was sent.
    bool signalIfAlive(int signal) const;

    friend bool operator==(const Identity &, const Identity &) = default;
};

/// One entry of the process table.
struct ProcessEntry
{
    Identity identity;
    std::int32_t parentPid = 0;
    std::int32_t processGroup = 0;
    std::int32_t session = 0;
    char state = '?';        ///< the kernel's one-letter state; 'Z' for a zombie
    std::uint32_t flags = 0; ///< the kernel's process flags

    bool isZombie() const { return state == 'Z'; }
    /// A zombie whose every thread has ended. A process whose first thread ended shows as a
    /// zombie while its other threads still run, or are still letting go of its descriptors (a
    /// listening socket among them): only the end of its last thread ends the process.
    bool hasEnded() const;
    /// Inside the kernel's exit path: its files and folders are being or have been let go.
    bool isExiting() const { return (flags & 0x4U) != 0; }
    /// One of the kernel's own threads: it has no descriptor table and works in no folder of
    /// any user's, so nothing it does can hold a file open.
    bool isKernelThread() const { return (flags & 0x00200000U) != 0; }
};

/// Most processes accepted in one table; a bigger table is refused rather than half read.
inline constexpr std::size_t largestProcessTable = 65'536;
/// Deepest descendant generation searched.
inline constexpr int deepestGeneration = 32;

/// Every process on the machine. Throws KIVError when the table cannot be read.
std::vector<ProcessEntry> processTable();

/// The entry of one process, or nothing when it does not exist (any more).
std::optional<ProcessEntry> processEntry(std::int32_t pid);

/// The descendants of `pid`, children first, then grandchildren, at most 32 generations deep.
/// The process itself is not included. Never throws: an unreadable table gives an empty list.
std::vector<Identity> snapshot(std::int32_t pid);

/// The same walk over a table the caller has already read.
std::vector<Identity> snapshot(std::int32_t pid, const std::vector<ProcessEntry> &table);

/// Stops `root` and its descendants with SIGSTOP, walking again until no new one appears, and
/// returns the descendants (children first). A tree that can no longer fork is what a kill must
/// take: a server that forks while it is killed would otherwise leave the new child behind,
/// outside any earlier snapshot. Stopped processes still end at SIGKILL.
std::vector<Identity> freeze(const Identity &root);

} // namespace OwnedCommandChildren
} // namespace kiv
