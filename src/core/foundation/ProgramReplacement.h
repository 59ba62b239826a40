#pragma once

#include <sys/types.h>

#include <functional>
#include <optional>

#include <QFileSystemWatcher>
#include <QObject>
#include <QString>

namespace kiv {

/// A package upgrade installs a new program file under a running app, which goes on running the
/// program it started from until it is opened again.
namespace ProgramReplacement {

/// What the window, the app's log and `kiv --version` say once the app's program file is replaced
/// by a newer build.
inline constexpr char sentence[] = "KIV was updated. Quit and open KIV again to use the new version.";
/// The same once it is replaced by an older build: a downgrade is not an update.
inline constexpr char olderSentence[] =
    "An older version of KIV was installed. Quit and open KIV again to use it.";
/// The same once it is replaced by the same build, or by one whose build it cannot tell.
inline constexpr char replacedSentence[] =
    "The KIV program file was replaced. Quit and open KIV again to use the installed program.";

/// The build number in a version as `KIV --version` prints it ("KIV 0.2.0+2018" gives 2018);
/// none in a version without one.
std::optional<qint64> buildIn(QStringView version);
/// The sentence for a running build `running` replaced by the build `installed`.
const char *sentenceFor(std::optional<qint64> running, std::optional<qint64> installed);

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
