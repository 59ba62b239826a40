#pragma once

#include <optional>

#include <QString>
#include <QStringList>

#include <qcoro/qcorotask.h>

#include "core/foundation/CancellationToken.h"
#include "core/foundation/EnvironmentMap.h"

namespace kiv {

/// The file work the Xdebug and SPX managers share when they place an extension module in a
/// runtime's folder of their own. No state; every operation blocks briefly on the calling thread
/// except `reportedVersion`.
namespace InspectorExtensionFiles {

/// The largest module file accepted: anything from 64,000,000 bytes is refused.
inline constexpr qint64 largestModule = 63'999'999;

/// True for a regular file named "*.so" (exact case) of at most `largestModule` bytes. Throws the
/// platform's error when the file's attributes cannot be read.
bool isAcceptableModule(const QString &path);

/// Runs `executable` with `arguments` (which load the module and print its version) for at most
/// 10 seconds and returns what it printed, trimmed. Throws the process runner's failures and the
/// program's error output when it exits unsuccessfully.
QCoro::Task<QString> reportedVersion(QString executable, QStringList arguments, EnvironmentMap environment,
                                     CancellationToken cancel);

/// Copies the module byte for byte to `destination` in one atomic replacement, owner-only
/// (0700). Throws the platform's and the bounded reader's errors.
void placeModule(const QString &module, const QString &destination);

/// Writes `version` (UTF-8, no line end) to `path` atomically, private to the owner.
void writeVersion(const QString &path, const QString &version);

/// The trimmed UTF-8 text of `path`; none when it cannot be read or is not UTF-8.
std::optional<QString> readVersion(const QString &path);

/// Deletes `folder` with everything in it when it exists. Throws the platform's error.
void removeFolder(const QString &folder);

} // namespace InspectorExtensionFiles
} // namespace kiv
