#include "core/foundation/ProgramReplacement.h"

#include <sys/stat.h>

#include <utility>

#include <QFile>
#include <QFileInfo>

namespace kiv::ProgramReplacement {

namespace {

// The kernel names a program whose file is gone by its old path and this.
constexpr QLatin1StringView deletedSuffix(" (deleted)");

} // namespace

std::optional<qint64> buildIn(QStringView version)
{
    const QStringView line = version.trimmed();
    const qsizetype plus = line.lastIndexOf(u'+');
    if (plus < 0) {
        return std::nullopt;
    }
    bool number = false;
    const qint64 build = line.mid(plus + 1).toLongLong(&number);
    return number && build >= 0 ? std::optional<qint64>(build) : std::nullopt;
}

const char *sentenceFor(std::optional<qint64> running, std::optional<qint64> installed)
{
    if (!running || !installed || *running == *installed) {
        return replacedSentence;
    }
    return *installed > *running ? sentence : olderSentence;
}

bool isReplaced(pid_t pid)
{
    return QFile::symLinkTarget(QStringLiteral("/proc/%1/exe").arg(pid)).endsWith(deletedSuffix);
}

QString originalPath(QString program)
{
    if (program.endsWith(deletedSuffix)) {
        program.chop(deletedSuffix.size());
    }
    return program;
}

Watch::Watch(QString program, std::function<void()> replaced, const QString &running)
    : m_program(std::move(program))
    , m_replaced(std::move(replaced))
{
    struct stat status = {};
    if (::stat(QFile::encodeName(running).constData(), &status) != 0) {
        return;
    }
    m_device = status.st_dev;
    m_inode = status.st_ino;
    // The folder too: an upgrade renames the new file over the old one, which the file's own watch
    // may not be told of.
    m_watcher.addPath(m_program);
    m_watcher.addPath(QFileInfo(m_program).absolutePath());
    connect(&m_watcher, &QFileSystemWatcher::fileChanged, this, [this] { check(); });
    connect(&m_watcher, &QFileSystemWatcher::directoryChanged, this, [this] { check(); });
}

void Watch::check()
{
    struct stat status = {};
    const bool same = ::stat(QFile::encodeName(m_program).constData(), &status) == 0 &&
                      status.st_dev == m_device && status.st_ino == m_inode;
    if (same || !m_replaced) {
        return;
    }
    m_watcher.removePaths(m_watcher.files() + m_watcher.directories());
    const std::function<void()> replaced = std::exchange(m_replaced, nullptr);
    replaced();
}

} // namespace kiv::ProgramReplacement
