#include "package-kit/TestKitCache.h"

#include <sys/file.h>
#include <unistd.h>

#include <fcntl.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QUuid>

#include <stdexcept>

#include "package-kit/HostWords.h"

namespace kiv::test {

namespace {

[[noreturn]] void fail(const QString &sentence)
{
    throw std::runtime_error(sentence.toStdString());
}

/// Holds an exclusive lock on a file while it lives.
class MachineLock
{
public:
    explicit MachineLock(const QString &path)
        : m_descriptor(::open(QFile::encodeName(path).constData(), O_RDWR | O_CREAT | O_CLOEXEC, 0600))
    {
        if (m_descriptor < 0 || ::flock(m_descriptor, LOCK_EX) != 0) {
            if (m_descriptor >= 0) {
                ::close(m_descriptor);
            }
            fail(QStringLiteral("The test kit's cache lock %1 cannot be taken.").arg(path));
        }
    }
    ~MachineLock() { ::close(m_descriptor); }
    MachineLock(const MachineLock &) = delete;
    MachineLock &operator=(const MachineLock &) = delete;

private:
    int m_descriptor = -1;
};

/// The finished entry's folder, or empty while there is none.
QString finished(const QString &entry)
{
    const QFileInfo published(entry);
    return published.isSymLink() && published.isDir() ? published.canonicalFilePath() : QString();
}

/// Removes what earlier makers of `entry` left: folders and links no published link names (a run
/// killed while making) and whatever lies under the entry's name that is not a finished entry. Only
/// the lock's holder makes, so nothing removed here is in use.
void removeLeftovers(const QString &entry)
{
    const QFileInfo info(entry);
    const QDir parent = info.dir();
    const QStringList pattern{u'.' + info.fileName() + QStringLiteral(".*")};
    QFileInfoList left = parent.entryInfoList(pattern, QDir::AllEntries | QDir::Hidden | QDir::System);
    left.append(info);
    for (const QFileInfo &item : left) {
        if (item.isSymLink()) {
            QFile::remove(item.filePath());
        } else if (item.exists()) {
            QDir(item.filePath()).removeRecursively();
        }
    }
}

} // namespace

QString testKitCacheFolder(const QString &relative)
{
    QString base = qEnvironmentVariable("XDG_CACHE_HOME");
    if (!base.startsWith(u'/')) {
        const QString home = qEnvironmentVariable("HOME");
        if (home.isEmpty()) {
            fail(QStringLiteral("The test kit has no cache folder: neither XDG_CACHE_HOME nor HOME is set."));
        }
        base = home + QStringLiteral("/.cache");
    }
    return base + u'/' + HostWords::cacheFolderName() + u'/' + relative;
}

QString publishedCacheEntry(const QString &entry, const std::function<void(const QString &folder)> &make)
{
    if (const QString ready = finished(entry); !ready.isEmpty()) {
        return ready;
    }
    const QFileInfo info(entry);
    if (!QDir().mkpath(info.path())) {
        fail(QStringLiteral("The test kit's cache folder %1 cannot be made.").arg(info.path()));
    }
    const MachineLock lock(entry + QStringLiteral(".lock"));
    // Another run may have published it while this one waited.
    if (const QString ready = finished(entry); !ready.isEmpty()) {
        return ready;
    }
    removeLeftovers(entry);
    const QString token = QUuid::createUuid().toString(QUuid::Id128).left(12);
    const QString folder = info.path() + QStringLiteral("/.") + info.fileName() + u'.' + token;
    const QString link = folder + QStringLiteral(".link");
    if (!QDir().mkdir(folder)) {
        fail(QStringLiteral("The test kit's cache folder %1 cannot be made.").arg(folder));
    }
    try {
        make(folder);
    } catch (...) {
        QDir(folder).removeRecursively();
        throw;
    }
    // The link names its folder relatively, so the cache keeps working when the home folder moves.
    if (!QFile::link(QFileInfo(folder).fileName(), link) ||
        ::rename(QFile::encodeName(link).constData(), QFile::encodeName(entry).constData()) != 0) {
        QFile::remove(link);
        QDir(folder).removeRecursively();
        fail(QStringLiteral("The test kit's cache entry %1 cannot be published.").arg(entry));
    }
    return finished(entry);
}

} // namespace kiv::test
