#pragma once

#include <functional>

#include <QFileSystemWatcher>
#include <QObject>
#include <QString>

namespace kiv {

/// Watches a running site's project folder and reports, once, when it is no longer a folder at
/// its path (deleted, moved away or on a volume that went), so the site fails with a reason
/// instead of answering 404 for files that are gone. Main thread only.
class SiteFolderWatch final : public QObject
{
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(SiteFolderWatch)
public:
    /// `onGone` runs from the event loop, never from the constructor; the watch may be deleted
    /// (with `deleteLater`) from inside it.
    SiteFolderWatch(QString folder, std::function<void()> onGone, QObject *parent = nullptr);

private:
    void check();

    QString m_folder;
    std::function<void()> m_onGone;
    QFileSystemWatcher m_watcher;
    bool m_reported = false;
};

} // namespace kiv
