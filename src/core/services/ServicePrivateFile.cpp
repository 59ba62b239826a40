#include "core/services/ServicePrivateFile.h"

#include <sys/stat.h>

#include <cerrno>

#include <QFile>

#include "core/foundation/FileCommit.h"
#include "core/foundation/FileDescriptor.h"
#include "core/foundation/KIVError.h"
#include "core/foundation/SystemError.h"

namespace kiv::ServicePrivateFile {

namespace {

/// True when nothing is at `path` or a regular file is; never follows a link.
bool isAbsentOrRegular(const QString &path)
{
    struct stat status
    {};
    if (::lstat(QFile::encodeName(path).constData(), &status) != 0) {
        if (errno == ENOENT) {
            return true;
        }
        throwSystemError(errno, path);
    }
    return S_ISREG(status.st_mode);
}

} // namespace

void write(const QString &path, QByteArrayView bytes)
{
    if (!isAbsentOrRegular(path)) {
        throw KIVError(
            QStringLiteral("The recovery file was replaced by a link. Choose a new copy operation."));
    }
    FileCommit::writeAtomically(path, 0600, [&](const FileDescriptor &file, const QString &temporary) {
        file.writeAll(bytes, temporary);
        if (!isAbsentOrRegular(path)) {
            throw KIVError(
                QStringLiteral("The recovery file changed while it was being saved. Retry the operation."));
        }
    });
}

} // namespace kiv::ServicePrivateFile
