#pragma once

#include <QString>

namespace kiv::CompanionProgram {

/// The executable `name` of KIV's own programs that the running program starts: beside it (a
/// build tree, or an installation that keeps them together), else in the internal programs'
/// folder of the installation it runs from. Empty when neither holds it.
QString find(const QString &name);

/// That folder as seen from the folder of the running program.
QString internalFolder();

} // namespace kiv::CompanionProgram
