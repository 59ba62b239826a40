#pragma once

#include <optional>
#include <vector>

#include <QByteArray>
#include <QString>

#include "core/projects/ProjectRuntimeFileChange.h"

namespace kiv {

class DataRoot;

/// Writing a project's runtime version files, so that the user's other tools pick the same PHP
/// and Node.js versions as the site. Reviewed first, then written exactly as reviewed, with the
/// replaced files kept under the data root. No state; synchronous.
namespace ProjectRuntimeFiles {

/// The files in `directory` that would change: `.php-version` for `php`; for `node` each of
/// `.nvmrc` and `.node-version` that exists, else `.node-version`. Files that already hold the
/// version and one line feed are left out. Throws KIVError for a version that is not exact or an
/// existing file that is a link, not a regular file or larger than 4 KiB.
std::vector<ProjectRuntimeFileChange> review(const QString &directory, const std::optional<QString> &php,
                                             const std::optional<QString> &node);

/// Writes the reviewed changes after proving every file unchanged since the review and copying
/// every replaced file into a new backup folder under `root`; returns that folder, or none for an
/// empty list. A failed write puts back what this call already wrote, then throws.
std::optional<QString> apply(const std::vector<ProjectRuntimeFileChange> &changes, const DataRoot &root);

/// The contents of one runtime version file, or none when nothing is at `file`. Throws KIVError
/// for a link, another kind of file or one over 4 KiB, and the platform's error when it cannot be
/// examined or read.
std::optional<QByteArray> read(const QString &file);

} // namespace ProjectRuntimeFiles
} // namespace kiv
