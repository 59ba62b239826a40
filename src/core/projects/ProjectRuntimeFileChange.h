#pragma once

#include <optional>

#include <QByteArray>
#include <QString>

namespace kiv {

/// One runtime version file of a project folder that a review proposes to write. Identity is the
/// file's path.
struct ProjectRuntimeFileChange
{
    /// The file inside the project folder (`.php-version`, `.nvmrc`, `.node-version`).
    QString file;
    /// Its exact contents at the review; none when it did not exist.
    std::optional<QByteArray> previous;
    /// The version to write; the file receives it followed by one line feed.
    QString version;

    const QString &id() const { return file; }

    friend bool operator==(const ProjectRuntimeFileChange &, const ProjectRuntimeFileChange &) = default;
};

} // namespace kiv
