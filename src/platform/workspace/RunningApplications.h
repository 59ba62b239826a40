#pragma once

#include <QString>

namespace kiv::RunningApplications {

/// Whether at least one process of the current user runs the program named `executableName`
/// (the last component of its executable path, read from /proc). Never fails: an unreadable
/// process is simply not counted.
bool isRunning(const QString &executableName);

} // namespace kiv::RunningApplications
