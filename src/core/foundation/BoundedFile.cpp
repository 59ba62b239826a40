#include "core/foundation/BoundedFile.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>

#include <QFile>
#include <QFileInfo>

#include "core/foundation/FileDescriptor.h"
#include "core/foundation/KIVError.h"
#include "core/foundation/SystemError.h"

namespace kiv::BoundedFile {

QByteArray read(const QString &path, std::int64_t limit)
{
    const QString name = QFileInfo(path).fileName();
    const FileDescriptor file(
        open(QFile::encodeName(path).constData(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!file.isOpen()) {
        throwSystemError(errno, path);
    }
    struct stat status = {};
    if (fstat(file.get(), &status) != 0 || !S_ISREG(status.st_mode) || status.st_size > limit) {
        throw KIVError(QStringLiteral("%1 must be a regular file of at most %2 bytes.").arg(name).arg(limit));
    }
    QByteArray bytes = file.readUpTo(limit + 1, path, status.st_size);
    if (bytes.size() > limit) {
        throw KIVError(QStringLiteral("%1 exceeds the size limit.").arg(name));
    }
    return bytes;
}

} // namespace kiv::BoundedFile
