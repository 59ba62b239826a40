#include "core/serving/SiteFolderWatch.h"

#include <sys/stat.h>

#include <algorithm>

#include <QFile>
#include <QTimer>

#include "core/foundation/CanonicalPath.h"

namespace kiv {

std::optional<SiteFolderWatch::Identity> SiteFolderWatch::identify(const QString &path, bool followLink)
{
    const QByteArray encoded = QFile::encodeName(path);
    struct stat status = {};
    const int result =
        followLink ? ::stat(encoded.constData(), &status) : ::lstat(encoded.constData(), &status);
    if (result != 0 || !S_ISDIR(status.st_mode)) {
        return std::nullopt;
    }
    return Identity{.device = status.st_dev, .inode = status.st_ino};
}

SiteFolderWatch::SiteFolderWatch(std::vector<Folder> folders, std::function<void()> onGone, QObject *parent)
    : QObject(parent)
    , m_folders(std::move(folders))
    , m_onGone(std::move(onGone))
{
    // The parents too: removing a folder reached through a link, renaming the folder or putting
    // a link in its place changes the parent even where the folder's own notice does not come.
    QStringList paths;
    for (const Folder &folder : m_folders) {
        for (const QString &path : {folder.path, parentPath(folder.path)}) {
            if (!paths.contains(path)) {
                paths.append(path);
            }
        }
    }
    for (const QString &path : paths) {
        m_wakes.push_back(std::make_unique<FolderChangeWake>(path));
        connect(m_wakes.back().get(), &FolderChangeWake::changed, this, [this] { check(); });
    }
    // The folder may have changed between the start's checks and the watch.
    QTimer::singleShot(0, this, [this] { check(); });
}

void SiteFolderWatch::check()
{
    if (m_reported) {
        return;
    }
    const bool unchanged = std::all_of(m_folders.begin(), m_folders.end(), [](const Folder &folder) {
        return identify(folder.path, folder.followsLink) == folder.identity;
    });
    if (unchanged) {
        return;
    }
    m_reported = true;
    m_onGone();
}

} // namespace kiv
