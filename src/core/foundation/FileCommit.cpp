#include "core/foundation/FileCommit.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <system_error>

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

/// The cause of a failed save as the end of a sentence: the common ones in plain words, any other
/// in the system's own.
QString saveFailureCause(int error)
{
    if (const std::optional<QString> cause = diskFailureCause(error)) {
        return *cause;
    }
    QString reason = QString::fromLocal8Bit(std::strerror(error));
    if (!reason.isEmpty()) {
        reason[0] = reason[0].toLower();
    }
    return reason;
}

/// A failed save, still the platform's error for callers that look at its code, whose text is the
/// sentence for the user: it names the file being saved, never the hidden temporary beside it.
class SaveFailure final : public std::system_error
{
public:
    SaveFailure(std::error_code code, const QString &path)
        : std::system_error(code)
        , m_sentence(QStringLiteral("KIV could not save %1: %2.")
                         .arg(QFileInfo(path).fileName(), saveFailureCause(code.value()))
                         .toStdString())
    {}

    const char *what() const noexcept override { return m_sentence.c_str(); }

private:
    std::string m_sentence;
};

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
    if (!file.isOpen()) {
        throw SaveFailure(std::error_code(errno, std::generic_category()), path);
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
    } catch (const std::system_error &failed) {
        unlink(encodedTemporary.constData());
        // The writer names the temporary file, which means nothing to whoever reads the message.
        throw SaveFailure(failed.code(), path);
    } catch (...) {
        unlink(encodedTemporary.constData());
        throw;
    }
    if (flush) {
        flushFolder(target.absolutePath());
    }
}

} // namespace

void throwSaveFailure(std::error_code code, const QString &path)
{
    throw SaveFailure(code, path);
}

void flushFolder(const QString &folder)
{
    const FileDescriptor directory(
        open(QFile::encodeName(folder).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    // Best effort: the new entry is already in place and read by everyone, so a folder that cannot
    // be flushed must not turn a completed change into a reported failure the caller would undo.
    if (directory.isOpen()) {
        fsync(directory.get());
    }
}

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
