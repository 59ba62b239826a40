#include "core/foundation/FileDescriptor.h"

#include <fcntl.h>

#include <algorithm>
#include <cerrno>

#include <QFile>

#include "core/foundation/SystemError.h"

namespace kiv {

FileDescriptor FileDescriptor::openWithoutFollowing(const QString &path, int flags)
{
    FileDescriptor file(
        ::open(QFile::encodeName(path).constData(), flags | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
    if (!file.isOpen()) {
        throwSystemError(errno, path);
    }
    return file;
}

qsizetype FileDescriptor::readSome(char *buffer, qsizetype size, const QString &path) const
{
    for (;;) {
        const ssize_t count = ::read(m_descriptor, buffer, static_cast<size_t>(size));
        if (count >= 0) {
            return static_cast<qsizetype>(count);
        }
        if (errno != EINTR) {
            throwSystemError(errno, path);
        }
    }
}

QByteArray FileDescriptor::readUpTo(std::int64_t largest, const QString &path, std::int64_t expected) const
{
    QByteArray bytes(static_cast<qsizetype>(std::clamp<std::int64_t>(expected + 1, 1, largest)),
                     Qt::Uninitialized);
    qsizetype filled = 0;
    for (;;) {
        if (filled == bytes.size()) {
            if (filled >= largest) {
                break;
            }
            bytes.resize(static_cast<qsizetype>(
                std::min<std::int64_t>(std::max<qsizetype>(filled * 2, 4'096), largest)));
        }
        const qsizetype count = readSome(bytes.data() + filled, bytes.size() - filled, path);
        if (count == 0) {
            break;
        }
        filled += count;
    }
    bytes.truncate(filled);
    return bytes;
}

void FileDescriptor::writeAll(QByteArrayView bytes, const QString &path) const
{
    qsizetype written = 0;
    while (written < bytes.size()) {
        const ssize_t count =
            ::write(m_descriptor, bytes.data() + written, static_cast<size_t>(bytes.size() - written));
        if (count < 0) {
            if (errno == EINTR) {
                continue;
            }
            throwSystemError(errno, path);
        }
        written += count;
    }
}

} // namespace kiv
