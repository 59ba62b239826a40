#include "core/foundation/FolderRemoval.h"

#include <QDir>

namespace kiv {

bool removeFolderTree(const QString &path)
{
    if (path.isEmpty()) {
        return true;
    }
    if (!QDir::isAbsolutePath(path)) {
        return false;
    }
    return QDir(path).removeRecursively();
}

} // namespace kiv
