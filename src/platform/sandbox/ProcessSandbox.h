#pragma once

#include <QString>
#include <QStringList>

namespace kiv {

/// Runs a program confined by bubblewrap: the whole file system read-only, chosen folders
/// writable, chosen folders hidden, and optionally a network of its own that has only loopback.
/// The sandboxed program is a grandchild of the launcher, below the reaper that starts its process
/// namespace; a signal meant for the program must reach it there, because neither passes signals
/// on. The program and everything it starts end with the launcher, even after a change of user.
namespace ProcessSandbox {

struct Profile
{
    QStringList writable; ///< folders the program may change (besides /dev/null)
    QStringList hidden;   ///< folders the program must not see: each is covered by an empty, read-only folder
    /// A network namespace of its own, which has only the loopback interface: nothing leaves the
    /// machine, and no other program's loopback listener can be reached. Off when a program outside
    /// must reach a TCP port of the sandboxed one.
    bool privateNetwork = true;

    friend bool operator==(const Profile &, const Profile &) = default;
};

/// "/usr/bin/bwrap".
QString launcher();
/// Whether the launcher is an executable file.
bool isAvailable();
/// The launcher's arguments that run `program` with `arguments` in `directory` under `profile`.
QStringList arguments(const Profile &profile, const QString &directory, const QString &program,
                      const QStringList &arguments);

} // namespace ProcessSandbox
} // namespace kiv
