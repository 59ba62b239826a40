#include "core/foundation/FileCommit.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QUuid>

#include "core/foundation/FileDescriptor.h"
#include "core/foundation/SystemError.h"

namespace kiv::FileCommit {

namespace {

void renameWithFlags(const QString &from, const QString &to, unsigned int flags)
{
    if (renameat2(AT_FDCWD, QFile::encodeName(from).constData(), AT_FDCWD, QFile::encodeName(to).constData(),
                  flags) != 0) {
        throwSystemError(errno, to);
    }
}

} // namespace

void renameNoReplace(const QString &from, const QString &to)
{
    renameWithFlags(from, to, RENAME_NOREPLACE);
}

void exchange(const QString &first, const QString &second)
{
    renameWithFlags(first, second, RENAME_EXCHANGE);
}

namespace {

void writeAndRename(const QString &path, mode_t mode, bool flush,
                    const std::function<void(const FileDescriptor &file, const QString &temporary)> &write)
{
    const QFileInfo target(path);
    const QString temporary = target.absolutePath() + QStringLiteral("/.") + target.fileName() +
                              QLatin1Char('.') + QUuid::createUuid().toString(QUuid::WithoutBraces) +
                              QStringLiteral(".tmp");
    const QByteArray encodedTemporary = QFile::encodeName(temporary);
    FileDescriptor file(
        open(encodedTemporary.constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, mode));
    // Failures name the file the caller asked for: the hidden temporary beside it means nothing
    // to whoever reads the message.
    if (!file.isOpen()) {
        throwSystemError(errno, path);
    }
    try {
        // The umask may have narrowed the mode at creation; the caller's bits are what count.
        if (fchmod(file.get(), mode) != 0) {
            throwSystemError(errno, path);
        }
        write(file, temporary);
        if (flush && fsync(file.get()) != 0) {
            throwSystemError(errno, path);
        }
        file.reset();
        if (rename(encodedTemporary.constData(), QFile::encodeName(path).constData()) != 0) {
            throwSystemError(errno, path);
        }
    } catch (...) {
        unlink(encodedTemporary.constData());
        throw;
    }
}

} // namespace

void writeAtomically(const QString &path, QByteArrayView bytes, mode_t mode)
{
    writeAndRename(path, mode, true, [bytes](const FileDescriptor &file, const QString &temporary) {
        file.writeAll(bytes, temporary);
    });
}

void writeAtomicallyUnflushed(const QString &path, QByteArrayView bytes, mode_t mode)
{
    writeAndRename(path, mode, false, [bytes](const FileDescriptor &file, const QString &temporary) {
        file.writeAll(bytes, temporary);
    });
}

void writeAtomically(const QString &path, mode_t mode,
                     const std::function<void(const FileDescriptor &file, const QString &temporary)> &write)
{
    writeAndRename(path, mode, true, write);
}

} // namespace kiv::FileCommit
