#include "core/routing/VersionInventoryFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include <QFile>

#include "core/foundation/FileDescriptor.h"
#include "core/foundation/KIVError.h"
#include "core/routing/GoBuildVersion.h"

namespace kiv::VersionInventoryFile {

QByteArray read(const QString &path, std::int64_t limit)
{
    if (limit < 0 || limit > largestLimit) {
        throw KIVError(QStringLiteral("Version metadata size limit is invalid."));
    }
    const FileDescriptor file(
        ::open(QFile::encodeName(path).constData(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOFOLLOW));
    if (!file.isOpen()) {
        throw KIVError(QStringLiteral("Version metadata could not be opened safely."));
    }
    struct stat before = {};
    if (::fstat(file.get(), &before) != 0 || !S_ISREG(before.st_mode) || before.st_size > limit) {
        throw KIVError(QStringLiteral("Version metadata is not a bounded regular file."));
    }
    QByteArray bytes;
    QByteArray buffer(static_cast<qsizetype>(std::min<std::int64_t>(limit + 1, 65'536)), Qt::Uninitialized);
    for (;;) {
        const std::int64_t wanted = std::min<std::int64_t>(buffer.size(), limit + 1 - bytes.size());
        if (wanted <= 0) {
            break;
        }
        const ssize_t got = ::read(file.get(), buffer.data(), static_cast<size_t>(wanted));
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got < 0) {
            throw KIVError(QStringLiteral("Version metadata could not be read."));
        }
        if (got == 0) {
            break;
        }
        bytes.append(buffer.constData(), got);
    }
    struct stat after = {};
    const GoBuildVersion::FileIdentity identity = GoBuildVersion::FileIdentity::of(before);
    if (bytes.size() > limit || ::fstat(file.get(), &after) != 0 ||
        GoBuildVersion::FileIdentity::of(after) != identity ||
        GoBuildVersion::FileIdentity::read(path) != identity) {
        throw KIVError(QStringLiteral("Version metadata changed during inspection."));
    }
    return bytes;
}

} // namespace kiv::VersionInventoryFile
