#pragma once

#include <sys/types.h>

#include <functional>

#include <QFileSystemWatcher>
#include <QObject>
#include <QString>

namespace kiv {

/// A package upgrade installs a new program file under a running app, which goes on running the
/// program it started from until it is opened again.
namespace ProgramReplacement {

/// What the window, the app's log and `kiv --version` say once the app's program file is replaced.
inline constexpr char sentence[] = "KIV was updated. Quit and open KIV again to use the new version.";

/// Whether process `pid` runs a program whose file has been replaced or removed since it started.
bool isReplaced(pid_t pid);
/// The path of a process's program as `/proc/<pid>/exe` names it, without the " (deleted)" the
/// kernel adds once that file has been replaced or removed.
QString originalPath(QString program);

/// Calls `replaced` once, on the thread it was made on, when the file at `program` stops being
/// the file `running` names (the running program by default): a new file installed at that path,
/// or the path removed. A file changed in place is not replaced.
class Watch final : public QObject
{
public:
    explicit Watch(QString program, std::function<void()> replaced,
                   const QString &running = QStringLiteral("/proc/self/exe"));

private:
    void check();

    QString m_program;
    dev_t m_device = 0;
    ino_t m_inode = 0;
    std::function<void()> m_replaced;
    QFileSystemWatcher m_watcher;
};

} // namespace ProgramReplacement
} // namespace kiv
