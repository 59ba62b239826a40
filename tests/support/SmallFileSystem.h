#pragma once

#include <functional>
#include <optional>

#include <QByteArray>
#include <QString>

namespace kiv::test {

/// Runs `check` in a child process with a mount namespace of its own, in which a fresh folder is
/// the mount point of a file system of `kilobytes` (tmpfs), for tests of a full disk. The mount
/// vanishes with the child however the child ends, so no run leaves one behind, and the parent's
/// folders never see it. `check` is handed the folder and returns its findings, which come back
/// as the result. Without a way to mount one (the tests are not root), nothing runs: the result
/// is empty and `why` says why, for a skip.
std::optional<QByteArray>
onSmallFileSystem(int kilobytes, const std::function<QByteArray(const QString &folder)> &check, QString &why);

/// The same with `source` bind-mounted on the fresh folder instead: one folder at two paths, as
/// a home bind-mounted from a data disk is.
std::optional<QByteArray> onBindMount(const QString &source,
                                      const std::function<QByteArray(const QString &folder)> &check,
                                      QString &why);

} // namespace kiv::test
