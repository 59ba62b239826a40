#include "core/serving/SiteFolderWatch.h"

#include <QFileInfo>
#include <QTimer>

#include "core/foundation/CanonicalPath.h"

namespace kiv {

SiteFolderWatch::SiteFolderWatch(QString folder, std::function<void()> onGone, QObject *parent)
    : QObject(parent)
    , m_folder(std::move(folder))
    , m_onGone(std::move(onGone))
{
    // The parent too: removing a folder reached through a link, or renaming the folder, changes
    // the parent even where the folder's own notice does not come.
    m_watcher.addPaths({m_folder, parentPath(m_folder)});
    connect(&m_watcher, &QFileSystemWatcher::directoryChanged, this, [this] { check(); });
    // The folder may have gone between the start's checks and the watch.
    QTimer::singleShot(0, this, [this] { check(); });
}

void SiteFolderWatch::check()
{
    if (m_reported) {
        return;
    }
    if (QFileInfo(m_folder).isDir()) {
        // A folder put in place of the old one at the same path is watched in its stead.
        if (!m_watcher.directories().contains(m_folder)) {
            m_watcher.addPath(m_folder);
        }
        return;
    }
    m_reported = true;
    m_watcher.removePaths(m_watcher.directories());
    m_onGone();
}

} // namespace kiv
