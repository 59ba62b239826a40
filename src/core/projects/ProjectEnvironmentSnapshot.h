#pragma once

#include <cstdint>
#include <optional>

#include <QByteArray>
#include <QString>

namespace kiv {

/// A project's `.env` as a review saw it: its exact bytes, which file it was (device, inode and
/// modification time to the nanosecond) and its permission bits. The file is only ever replaced
/// while it is still exactly this, so an edit made by the user or another tool after the review
/// is never overwritten.
struct ProjectEnvironmentSnapshot
{
    /// The largest `.env` that is read.
    static constexpr std::int64_t largestFile = 1'048'576;

    /// The file's contents; none when it does not exist.
    std::optional<QByteArray> data;
    /// "device:inode:seconds:nanoseconds" of the file; none when it does not exist.
    std::optional<QString> identity;
    /// The file's permission bits; 0600 when it does not exist, which a new file then gets.
    std::uint16_t permissions = 0600;

    /// The snapshot of `<project>/.env`. Neither the project folder nor the file is reached
    /// through a symbolic link at its last step. Throws KIVError for a refused file.
    static ProjectEnvironmentSnapshot read(const QString &project);

    /// Replaces `<project>/.env` with `contents` through a staged file in the same folder, only
    /// while the file still equals this snapshot (checked before staging and again just before
    /// the rename). Throws KIVError and leaves `.env` as it was on every failure.
    void write(const QByteArray &contents, const QString &project) const;

    friend bool operator==(const ProjectEnvironmentSnapshot &, const ProjectEnvironmentSnapshot &) = default;
};

} // namespace kiv
