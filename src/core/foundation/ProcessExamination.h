#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <vector>

#include <QString>
#include <QStringList>

#include "core/foundation/OwnedCommandChildren.h"

namespace kiv {

/// What `/proc` tells about one process, to recognise a process that KIV itself started by its
/// program, its user and the folder it works on, rather than by a record or a name alone.
namespace ProcessExamination {

/// What a process of KIV's must show, all of it.
struct Expected
{
    /// The programs it may run, by path; links in them resolved, the process's own program is
    /// compared as `/proc/<pid>/exe` names it. A program of the same name elsewhere is another.
    QStringList programs;
    /// Its real and effective user must both be one of these.
    std::vector<uid_t> users;
    /// Folders that count as its own: its working folder is one of them, or an argument names
    /// one exactly (alone, after "-D", or as "--datadir=…").
    QStringList folders;
};

/// The short name the kernel keeps for a process (at most 15 bytes); empty when unreadable.
QString commandName(std::int32_t pid);

/// Whether `process` still runs and shows everything `expected` asks for. Unreadable facts
/// (another user's process seen without the rights to look) never match.
bool matches(const OwnedCommandChildren::Identity &process, const Expected &expected);

/// Whether the process's working folder or one of its open files lies inside one of `folders`
/// (or is one). Its open files are listed once, whatever the number of folders. False when that
/// cannot be seen.
bool holdsFolder(std::int32_t pid, const QStringList &folders);

} // namespace ProcessExamination
} // namespace kiv
