#include "core/foundation/OwnedCommandChildren.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <set>
#include <string>

#include <QString>

#include "core/foundation/KIVError.h"

namespace kiv::OwnedCommandChildren {

namespace {

/// Reads a small /proc file in one go; /proc files report no size, so read until the end.
std::optional<std::string> readProcFile(const char *path)
{
    const int descriptor = open(path, O_RDONLY | O_CLOEXEC);
    if (descriptor < 0) {
        return std::nullopt;
    }
    std::string content;
    char buffer[4096];
    for (;;) {
        const ssize_t count = read(descriptor, buffer, sizeof buffer);
        if (count > 0) {
            content.append(buffer, static_cast<std::size_t>(count));
        } else if (count == 0) {
            break;
        } else if (errno != EINTR) {
            close(descriptor);
            return std::nullopt;
        }
    }
    close(descriptor);
    return content;
}

/// The kernel gives start times in clock ticks since boot; the boot time in seconds since 1970
/// makes them absolute. It is read once: /proc/stat recomputes it from the wall clock, so a
/// later read could differ by a second after a clock adjustment and make a live process look
/// like a stranger.
std::int64_t bootTime()
{
    static const std::int64_t seconds = [] {
        const std::optional<std::string> stat = readProcFile("/proc/stat");
        if (!stat) {
            return std::int64_t{0};
        }
        const std::size_t found = stat->find("\nbtime ");
        return found == std::string::npos
                   ? std::int64_t{0}
                   : static_cast<std::int64_t>(std::strtoll(stat->c_str() + found + 7, nullptr, 10));
    }();
    return seconds;
}

std::int64_t ticksPerSecond()
{
    static const std::int64_t ticks = [] {
        const long value = sysconf(_SC_CLK_TCK);
        return value > 0 ? std::int64_t{value} : std::int64_t{100};
    }();
    return ticks;
}

/// Parses /proc/<pid>/stat: "pid (comm) state ppid ... starttime(22nd field) ...". The command
/// name may itself contain spaces and parentheses, so fields are counted after the last ')'.
std::optional<ProcessEntry> parseStat(std::int32_t pid, const std::string &stat)
{
    const std::size_t nameEnd = stat.rfind(')');
    if (nameEnd == std::string::npos || nameEnd + 2 >= stat.size()) {
        return std::nullopt;
    }
    const char *cursor = stat.c_str() + nameEnd + 2;
    ProcessEntry entry;
    entry.identity.pid = pid;
    entry.state = *cursor;
    // Field 3 is the state; fields 4 (ppid), 5 (pgrp), 6 (session), 9 (flags) and 22 (starttime)
    // are the ones needed.
    for (int field = 3; field < 22; ++field) {
        cursor = std::strchr(cursor, ' ');
        if (cursor == nullptr) {
            return std::nullopt;
        }
        ++cursor;
        const auto number = [cursor] { return static_cast<std::int32_t>(std::strtol(cursor, nullptr, 10)); };
        switch (field + 1) {
        case 4:
            entry.parentPid = number();
            break;
        case 5:
            entry.processGroup = number();
            break;
        case 6:
            entry.session = number();
            break;
        case 9:
            entry.flags = static_cast<std::uint32_t>(std::strtoul(cursor, nullptr, 10));
            break;
        default:
            break;
        }
    }
    const long long startTicks = std::strtoll(cursor, nullptr, 10);
    const std::int64_t ticks = ticksPerSecond();
    entry.identity.seconds = bootTime() + startTicks / ticks;
    entry.identity.microseconds = static_cast<std::int32_t>((startTicks % ticks) * 1'000'000 / ticks);
    return entry;
}

[[noreturn]] void refuseUnreadableTable()
{
    throw KIVError(QStringLiteral(
        "KIV could not inspect running processes. Service data was left untouched; try again."));
}

bool isProcessDirectoryName(const char *name)
{
    if (*name == '\0') {
        return false;
    }
    for (const char *c = name; *c != '\0'; ++c) {
        if (*c < '0' || *c > '9') {
            return false;
        }
    }
    return true;
}

/// Whether a thread other than the first one of process `pid` still exists.
bool hasOtherThreads(std::int32_t pid)
{
    const std::string path = "/proc/" + std::to_string(pid) + "/task";
    std::unique_ptr<DIR, int (*)(DIR *)> tasks(opendir(path.c_str()), closedir);
    if (!tasks) {
        return false;
    }
    while (const dirent *entry = readdir(tasks.get())) {
        if (isProcessDirectoryName(entry->d_name) && std::strtol(entry->d_name, nullptr, 10) != pid) {
            return true;
        }
    }
    return false;
}

} // namespace

bool Identity::isAlive() const
{
    const std::optional<ProcessEntry> entry = processEntry(pid);
    return entry && entry->identity == *this && !entry->hasEnded();
}

bool ProcessEntry::hasEnded() const
{
    return isZombie() && !hasOtherThreads(identity.pid);
}

bool Identity::signalIfAlive(int signal) const
{
    if (pid <= 0) {
        return false;
    }
    // The descriptor pins the process: checked after it is open, the start time proves that the
    // descriptor names the remembered process and not a newcomer with the same number.
    const int descriptor = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
    if (descriptor < 0) {
        return false;
    }
    const bool sent = isAlive() && syscall(SYS_pidfd_send_signal, descriptor, signal, nullptr, 0) == 0;
    close(descriptor);
    return sent;
}

std::optional<ProcessEntry> processEntry(std::int32_t pid)
{
    if (pid <= 0) {
        return std::nullopt;
    }
    const std::string path = "/proc/" + std::to_string(pid) + "/stat";
    const std::optional<std::string> stat = readProcFile(path.c_str());
    if (!stat) {
        return std::nullopt;
    }
    return parseStat(pid, *stat);
}

std::vector<ProcessEntry> processTable()
{
    std::unique_ptr<DIR, int (*)(DIR *)> proc(opendir("/proc"), closedir);
    if (!proc) {
        refuseUnreadableTable();
    }
    std::vector<ProcessEntry> table;
    while (const dirent *directoryEntry = readdir(proc.get())) {
        if (!isProcessDirectoryName(directoryEntry->d_name)) {
            continue;
        }
        if (table.size() == largestProcessTable) {
            refuseUnreadableTable();
        }
        // A process that ends between listing and reading is simply no longer part of the table.
        const auto pid = static_cast<std::int32_t>(std::strtol(directoryEntry->d_name, nullptr, 10));
        if (std::optional<ProcessEntry> entry = processEntry(pid)) {
            table.push_back(*entry);
        }
    }
    return table;
}

std::vector<Identity> snapshot(std::int32_t pid)
{
    try {
        return snapshot(pid, processTable());
    } catch (const KIVError &) {
        return {};
    }
}

std::vector<Identity> snapshot(std::int32_t pid, const std::vector<ProcessEntry> &table)
{
    if (pid <= 1) {
        return {}; // every process on the machine descends from these
    }
    std::set<std::int32_t> known{pid};
    std::vector<Identity> descendants;
    for (int generation = 0; generation < deepestGeneration; ++generation) {
        std::vector<std::int32_t> found;
        for (const ProcessEntry &entry : table) {
            if (known.contains(entry.parentPid) && !known.contains(entry.identity.pid)) {
                descendants.push_back(entry.identity);
                found.push_back(entry.identity.pid);
            }
        }
        if (found.empty()) {
            break;
        }
        known.insert(found.begin(), found.end());
    }
    return descendants;
}

std::vector<Identity> freeze(const Identity &root)
{
    if (!root.signalIfAlive(SIGSTOP)) {
        // Ended: its children went to another parent, and its number may be another process's now.
        return {};
    }
    std::vector<Identity> frozen;
    // Each pass stops what the one before found; a child forked before its parent stopped shows
    // up in the next pass. The depth limit of the walk bounds the passes.
    for (int pass = 0; pass <= deepestGeneration; ++pass) {
        bool grew = false;
        for (const Identity &descendant : snapshot(root.pid)) {
            if (std::find(frozen.begin(), frozen.end(), descendant) == frozen.end()) {
                descendant.signalIfAlive(SIGSTOP);
                frozen.push_back(descendant);
                grew = true;
            }
        }
        if (!grew) {
            break;
        }
    }
    return frozen;
}

} // namespace kiv::OwnedCommandChildren
