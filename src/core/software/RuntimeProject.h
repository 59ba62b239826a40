#pragma once

#include <sys/types.h>

#include <cstdint>
#include <map>
#include <optional>
#include <vector>

#include <QByteArray>
#include <QString>
#include <QStringList>

#include "core/software/RuntimeInstallation.h"
#include "core/software/RuntimeProjectPin.h"
#include "core/software/RuntimeVersionChoice.h"

namespace kiv {

/// Reading the files that projects and other parts of KIV keep beside runtimes, finding a
/// project's runtime pin, the order in which a family's installations are preferred and the one a
/// pin selects. No state. The pin rules are the terminal shims' own, so both choose alike.
namespace RuntimeProject {

/// The bytes of a regular file of at most `limit` bytes. A symbolic link at the path is not
/// followed (the platform's error), a file of another kind or larger than the limit is refused,
/// and a file that grows past the limit while it is read is refused too. Throws KIVError for a
/// refusal, the platform's error when the file cannot be opened or read.
QByteArray read(const QString &path, std::int64_t limit);

/// Writes `bytes` to `path` atomically with mode `permissions`, unless a regular file with
/// exactly these bytes is already there: then only its mode is corrected when it differs, so its
/// modification time stays as it was. For files KIV derives again at every launch (the runtime
/// inventory, the shims): the new file is not flushed to disk. Throws the platform's error.
void writeIfChanged(const QByteArray &bytes, const QString &path, mode_t permissions);

/// The installations of `family` in preference order: newest version first; for equal versions
/// "KIV" before other sources, then by source and by executable path as plain text. Entries equal
/// in all of these keep their given order.
std::vector<RuntimeInstallation> orderedInstallations(const std::vector<RuntimeInstallation> &installations,
                                                      RuntimeFamily family);

/// `version` as an explicit pin, kept as written, unless it is missing or blank.
std::optional<RuntimeProjectPin> explicitPin(const std::optional<QString> &version);

/// The pin for `directory` (links resolved): a non-blank `explicitVersion` as written; else, with
/// `includeManifest` and never for Bun, the project manifest ("kiv.json", else "marlo.json"); else
/// the family's pin file (".php-version"; ".nvmrc", then ".node-version"; ".bun-version"), each in
/// the folder and then its parents. Throws KIVError naming the file that cannot be read, and for a
/// folder nested too deeply.
std::optional<RuntimeProjectPin> pin(RuntimeFamily family, const QString &directory,
                                     const std::optional<QString> &explicitVersion, bool includeManifest);

/// The installation of `family` that `pin` selects, never another version: without a pin the
/// default, else the newest stable one, else nothing. Throws KIVError for a malformed pin, an
/// unknown Node.js alias or a pin nothing installed satisfies; the sentence names the pin's file.
std::optional<RuntimeInstallation> resolve(const std::vector<RuntimeInstallation> &installations,
                                           RuntimeFamily family, const std::optional<RuntimeProjectPin> &pin,
                                           const std::map<QString, QString> &nodeAliases);

/// The first installation of `family` in preference order that is not a pre-release.
std::optional<RuntimeInstallation> fallbackInstallation(const std::vector<RuntimeInstallation> &installations,
                                                        RuntimeFamily family);

/// The versions of `family`'s installations in preference order, each text once.
QStringList availableVersions(const std::vector<RuntimeInstallation> &installations, RuntimeFamily family);

/// What a version picker offers for `family`: each release line installed, newest line first,
/// with the version it resolves to; for PHP also a line's preview when it is newer than that
/// version (alone when the line has no stable runtime). A `selectedVersion` that is none of these
/// values is added last, marked pinned, and unavailable when nothing installed satisfies it.
std::vector<RuntimeVersionChoice> versionChoices(const std::vector<RuntimeInstallation> &installations,
                                                 RuntimeFamily family,
                                                 const std::optional<QString> &selectedVersion,
                                                 const std::map<QString, QString> &nodeAliases);

} // namespace RuntimeProject
} // namespace kiv
