#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <vector>

#include <QByteArray>
#include <QString>

#include "core/runtimes/RuntimeInstallation.h"

namespace kiv {

/// Reading the files that projects and other parts of KIV keep beside runtimes, and the order in
/// which a family's installations are preferred. No state.
namespace RuntimeProject {

/// The bytes of a regular file of at most `limit` bytes. A symbolic link at the path is not
/// followed (the platform's error), a file of another kind or larger than the limit is refused,
/// and a file that grows past the limit while it is read is refused too. Throws KIVError for a
/// refusal, the platform's error when the file cannot be opened or read.
QByteArray read(const QString &path, std::int64_t limit);

/// Writes `bytes` to `path` atomically with mode `permissions`, unless a regular file with
/// exactly these bytes is already there: then only its mode is corrected when it differs, so its
/// modification time stays as it was. Throws the platform's error.
void writeIfChanged(const QByteArray &bytes, const QString &path, mode_t permissions);

/// The installations of `family` in preference order: newest version first; for equal versions
/// "KIV" before other sources, then by source and by executable path as plain text. Entries equal
/// in all of these keep their given order.
std::vector<RuntimeInstallation> orderedInstallations(const std::vector<RuntimeInstallation> &installations,
                                                      RuntimeFamily family);

/// The first installation of `family` in preference order that is not a pre-release.
std::optional<RuntimeInstallation> fallbackInstallation(const std::vector<RuntimeInstallation> &installations,
                                                        RuntimeFamily family);

} // namespace RuntimeProject
} // namespace kiv
