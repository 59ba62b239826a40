#pragma once

#include <QString>

namespace kiv {

struct RuntimeInstallation;

/// The name of a PHP runtime's folder of debugger and profiler extensions: the lower-case
/// hexadecimal SHA-256 of its executable path with every link resolved, a line feed and its
/// version text. The same program reached through a link shares the folder; a moved program or a
/// new version gets a fresh, empty one.
QString inspectorRuntimeKey(const RuntimeInstallation &runtime);

} // namespace kiv
