#pragma once

#include <cstdint>
#include <map>

#include <QByteArray>
#include <QString>

namespace kiv {

/// An in-memory copy of every file below one PHP configuration folder (a profile or
/// `php/defaults`), taken before a change that touches several files so the change can be undone
/// as a whole. Undoing puts back only what the change touched, and nothing at all when one of
/// those files was edited by someone else meanwhile. A plain value; never stored.
struct PHPProfileSnapshot
{
    struct File
    {
        QByteArray bytes;
        std::uint16_t permissions = 0600;

        friend bool operator==(const File &, const File &) = default;
    };

    QString directory;             ///< as the caller passed it, links not resolved
    std::map<QString, File> files; ///< by path relative to `directory` ("conf.d/000-source.ini")

    /// Records the folder's present state: regular files and folders only (a top-level "modules"
    /// entry, the module cache, is left out), at most 8 levels, 1,024 entries, 512 files and
    /// 16,000,000 bytes. Throws KIVError for a link anywhere, a replaced or too deep folder, other
    /// kinds of entries and each limit, the refusals of PHPConfiguration::boundedData, and the
    /// platform's errors.
    static PHPProfileSnapshot record(const QString &directory);

    /// Called on the earlier snapshot with a later one of the same folder: every file that differs
    /// between the two is put back to its earlier state (written privately with its recorded
    /// permissions, or deleted). Throws KIVError "The PHP configuration transaction belongs to
    /// another runtime." for another folder, and "PHP configuration changed independently during
    /// the operation. Its newer edits were preserved." without writing anything when a touched
    /// file no longer matches `later`.
    void restore(const PHPProfileSnapshot &later) const;

    friend bool operator==(const PHPProfileSnapshot &, const PHPProfileSnapshot &) = default;
};

} // namespace kiv
