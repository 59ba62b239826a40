#include "core/services/instances/ServiceDirectorySummary.h"

#include <sys/stat.h>

#include <cerrno>

#include <QDir>
#include <QDirIterator>
#include <QFile>

#include "core/foundation/KIVError.h"
#include "core/foundation/SystemError.h"

namespace kiv {

ServiceDirectorySummary ServiceDirectorySummary::read(const QString &folder, const CancellationToken &cancel)
{
    struct stat status = {};
    if (::stat(QFile::encodeName(folder).constData(), &status) != 0 || !S_ISDIR(status.st_mode)) {
        throw KIVError(QStringLiteral("The service data folder could not be read."));
    }
    ServiceDirectorySummary summary;
    // Without FollowSymlinks the iterator lists a link but never descends through it.
    QDirIterator entries(folder, QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                         QDirIterator::Subdirectories);
    while (entries.hasNext()) {
        const QString path = entries.next();
        cancel.throwIfCancelled();
        if (summary.files >= fileLimit) {
            summary.limited = true;
            return summary;
        }
        if (::lstat(QFile::encodeName(path).constData(), &status) != 0) {
            throwSystemError(errno, path);
        }
        if (S_ISREG(status.st_mode)) {
            summary.bytes += status.st_size > 0 ? std::uint64_t(status.st_size) : 0;
            ++summary.files;
        }
    }
    return summary;
}

} // namespace kiv
