#include "platform/trash/Trash.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QUrl>

namespace kiv::Trash {

namespace {

[[noreturn]] void fail(const QString &path, const QString &reason)
{
    throw std::runtime_error(
        QStringLiteral("%1 could not be moved to the Trash: %2").arg(path, reason).toStdString());
}

QString systemReason(int error)
{
    return QString::fromLocal8Bit(std::strerror(error));
}

/// Creates `path` with mode 0700 unless a real folder is there already.
bool ensurePrivateFolder(const QString &path)
{
    if (::mkdir(QFile::encodeName(path).constData(), 0700) == 0) {
        return true;
    }
    struct stat status = {};
    return errno == EEXIST && ::lstat(QFile::encodeName(path).constData(), &status) == 0 &&
           S_ISDIR(status.st_mode);
}

QString homeTrash()
{
    const QByteArray dataHome = qgetenv("XDG_DATA_HOME");
    const QString base = dataHome.startsWith('/') ? QFile::decodeName(dataHome)
                                                  : QDir::homePath() + QStringLiteral("/.local/share");
    return base + QStringLiteral("/Trash");
}

/// The top folder of the file system `path` lies on.
QString topFolder(const QString &path)
{
    struct stat item = {};
    ::lstat(QFile::encodeName(path).constData(), &item);
    QString current = QFileInfo(path).absolutePath();
    while (current != QStringLiteral("/")) {
        const QString parent = QFileInfo(current).absolutePath();
        struct stat above = {};
        if (::stat(QFile::encodeName(parent).constData(), &above) != 0 || above.st_dev != item.st_dev) {
            break;
        }
        current = parent;
    }
    return current;
}

/// Writes the info record under a free name and renames the item into `files/`.
QString moveInto(const QString &trash, const QString &path, const QString &recordedPath)
{
    if (!ensurePrivateFolder(trash) || !ensurePrivateFolder(trash + QStringLiteral("/files")) ||
        !ensurePrivateFolder(trash + QStringLiteral("/info"))) {
        fail(path, QStringLiteral("the Trash folder %1 is not usable").arg(trash));
    }
    const QString base = QFileInfo(path).fileName();
    const QByteArray record =
        "[Trash Info]\nPath=" + QUrl::toPercentEncoding(recordedPath, "/") + "\nDeletionDate=" +
        QDateTime::currentDateTime().toString(QStringLiteral("yyyy-MM-ddTHH:mm:ss")).toUtf8() + '\n';
    for (int attempt = 1; attempt < 10'000; ++attempt) {
        const QString name = attempt == 1 ? base : base + u'.' + QString::number(attempt);
        const QString info = trash + QStringLiteral("/info/") + name + QStringLiteral(".trashinfo");
        // The info file claims the name first, as the Trash specification asks.
        const int descriptor = ::open(QFile::encodeName(info).constData(),
                                      O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (descriptor < 0) {
            if (errno == EEXIST) {
                continue;
            }
            fail(path, systemReason(errno));
        }
        const bool written = ::write(descriptor, record.constData(), record.size()) == record.size();
        ::close(descriptor);
        const QString target = trash + QStringLiteral("/files/") + name;
        if (written && ::renameat2(AT_FDCWD, QFile::encodeName(path).constData(), AT_FDCWD,
                                   QFile::encodeName(target).constData(), RENAME_NOREPLACE) == 0) {
            return target;
        }
        const int error = written ? errno : EIO;
        ::unlink(QFile::encodeName(info).constData());
        if (error == EEXIST) {
            continue;
        }
        if (error == EXDEV) {
            throw std::system_error(error, std::generic_category());
        }
        fail(path, systemReason(error));
    }
    fail(path, QStringLiteral("no free name is left in %1").arg(trash));
}

} // namespace

QString moveToTrash(const QString &path)
{
    const QString absolute = QFileInfo(path).absoluteFilePath();
    try {
        const QString home = homeTrash();
        QDir().mkpath(QFileInfo(home).absolutePath());
        return moveInto(home, absolute, absolute);
    } catch (const std::system_error &) {
        // Another file system: its own .Trash-<uid> at its top folder, with paths relative to it.
        const QString top = topFolder(absolute);
        const QString trash = top + QStringLiteral("/.Trash-") + QString::number(::getuid());
        try {
            return moveInto(trash, absolute, QDir(top).relativeFilePath(absolute));
        } catch (const std::system_error &error) {
            fail(path, systemReason(error.code().value()));
        }
    }
}

} // namespace kiv::Trash
