#pragma once

#include <QStringList>

namespace kiv {

/// `kiv version [--json]` and `kiv versions [--json]`: prints the version report of the data
/// root the command line uses. Reads only; starts no program and uses no network. Throws
/// KIVError for any other argument list.
void runVersionCommand(const QStringList &arguments);

} // namespace kiv
