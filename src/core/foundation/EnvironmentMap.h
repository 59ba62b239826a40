#pragma once

#include <map>

#include <QString>

namespace kiv {

/// Environment variables by name, sorted so that a child's environment is built the same way
/// every time.
using EnvironmentMap = std::map<QString, QString>;

/// The environment of the current process, read now.
EnvironmentMap currentEnvironment();

} // namespace kiv
