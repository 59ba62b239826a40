#pragma once

#include <QByteArray>

namespace kiv::ProcessKeeper {

/// The path of `kiv-process-keeper`, which every long-running program of KIV's runs under
/// (SiteChildProcess), encoded for the file system: the installed one beside the programs or in
/// the internal programs' folder, or, for a program of the build tree, the one built there.
/// Empty when there is none. Main thread only on first use.
const QByteArray &program();

} // namespace kiv::ProcessKeeper
