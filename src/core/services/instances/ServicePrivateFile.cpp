#include "core/services/instances/ServicePrivateFile.h"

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
    struct stat status = {};
    if (::lstat(QFile::encodeName(path).constData(), &status) != 0) {
        if (errno == ENOENT) {
            return true;
        }
        throwSystemError(errno, path);
    }
    return S_ISREG(status.st_mode);
}

} // namespace

void write(const QString &path, QByteArrayView bytes, const QString &replaced, const QString &changed)
{
    if (!isAbsentOrRegular(path)) {
        throw KIVError(replaced);
    }
    FileCommit::writeAtomically(path, 0600, [&](const FileDescriptor &file, const QString &temporary) {
        file.writeAll(bytes, temporary);
        if (!isAbsentOrRegular(path)) {
            throw KIVError(changed);
        }
    });
}

} // namespace kiv::ServicePrivateFile
