#pragma once

#include <sys/types.h>

#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include <QObject>
#include <QString>

#include "core/serving/FolderChangeWake.h"

namespace kiv {

/// Watches a running site's project folder and document root and reports, once, when either is
/// no longer the folder the site started on at its path: deleted, moved away, on a volume that
/// went, or another folder or a link put in its place. The site then fails with a reason instead
/// of answering 404 for files that are gone, or serving whatever now stands at the path. Main
/// thread only.
class SiteFolderWatch final : public QObject
{
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(SiteFolderWatch)
public:
    /// Which folder stands at a path: its device and inode.
    struct Identity
    {
        dev_t device = 0;
        ino_t inode = 0;

        friend bool operator==(const Identity &, const Identity &) = default;
    };

    /// A folder as the site started on it.
    struct Folder
    {
        QString path;
        Identity identity;
        /// Whether a link at the path is followed: a document root may be a link inside the
        /// project (public -> dist), the project folder itself never.
        bool followsLink = false;
    };

    /// The folder at `path` now, seen through a link at its last piece only when `followLink`;
    /// nothing when no folder is there.
    static std::optional<Identity> identify(const QString &path, bool followLink);

    /// `onGone` runs from the event loop, never from the constructor; the watch may be deleted
    /// (with `deleteLater`) from inside it.
    SiteFolderWatch(std::vector<Folder> folders, std::function<void()> onGone, QObject *parent = nullptr);

private:
    void check();

    std::vector<Folder> m_folders;
    std::function<void()> m_onGone;
    /// The folders and their parents, watched through the process's one change-notice
    /// instance: a stop closes none.
    std::vector<std::unique_ptr<FolderChangeWake>> m_wakes;
    bool m_reported = false;
};

} // namespace kiv
