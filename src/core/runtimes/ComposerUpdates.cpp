#include "core/runtimes/ComposerUpdates.h"

#include <sys/stat.h>

#include <QFile>

#include "core/foundation/CanonicalPath.h"

namespace kiv::ComposerUpdates {

bool isManaged(const std::optional<QString> &path, const QString &binDirectory)
{
    if (!path || path->isEmpty()) {
        return false;
    }
    const QString expected = standardizedPath(binDirectory) + QStringLiteral("/composer");
    if (standardizedPath(*path) != expected || canonicalPath(*path) != canonicalPath(expected)) {
        return false;
    }
    struct stat status
    {};
    return lstat(QFile::encodeName(*path).constData(), &status) != 0 || !S_ISLNK(status.st_mode);
}

} // namespace kiv::ComposerUpdates
