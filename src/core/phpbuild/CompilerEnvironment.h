#pragma once

#include <QString>

#include <qcoro/qcorotask.h>

#include "core/foundation/CancellationToken.h"
#include "core/foundation/EnvironmentMap.h"

namespace kiv {

/// The one hermetic environment every compile of the PHP release build runs under: the system
/// compiler and tools by absolute path under /usr/bin, the system root as the SDK, and the
/// variables that carry extra flags, search paths, pkg-config folders, CMake package paths, PHP
/// settings files and dynamic-loader options set to empty so nothing inherited leaks in.
namespace CompilerEnvironment {

/// The system root the build compiles against ("SDKROOT").
inline const QString systemRoot = QStringLiteral("/");

/// Checks that the system compiler runs and the system headers are installed, then returns the
/// map. `compilerLauncher`, when not empty, is an absolute program path put in front of every
/// compiler command (a compiler cache). Throws KIVError when the tools are missing, the runner's
/// errors when the compiler cannot be started or times out.
QCoro::Task<EnvironmentMap> make(QString compilerLauncher, CancellationToken cancel);

/// The map itself for a system root and launcher, without any check.
EnvironmentMap entries(const QString &sdk, const QString &compilerLauncher);

/// The absolute `path` below the system root `sdk`; the root "/" adds no second slash.
QString belowSystemRoot(const QString &sdk, const QString &path);

} // namespace CompilerEnvironment
} // namespace kiv
