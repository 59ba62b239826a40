#pragma once

#include <QString>

namespace kiv::CompanionProgram {

/// The folder of the running program, read from the kernel: a program without a
/// QCoreApplication (a fuzz target, a benchmark) has no application folder to ask for.
QString programFolder();

/// The executable `name` of KIV's own programs that the running program starts: beside it (a
/// build tree, or an installation that keeps them together), else in the internal programs'
/// folder of the installation it runs from. Empty when neither holds it.
QString find(const QString &name);

/// That folder as seen from the folder of the running program.
QString internalFolder();
/// The internal programs' folder of the installation whose programs are in `programs`
/// ("<prefix>/bin" gives "<prefix>/libexec/kiv").
QString internalFolderOf(const QString &programs);

} // namespace kiv::CompanionProgram
