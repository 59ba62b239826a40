#include "app/support/HomeRelativePath.h"

namespace kiv {

QString homeRelativePath(const QString &path, const QString &home)
{
    if (home.isEmpty() || !path.startsWith(home)) {
        return path;
    }
    const QString rest = path.mid(home.size());
    if (!rest.isEmpty() && !rest.startsWith(u'/')) {
        return path;
    }
    return QStringLiteral("~") + rest;
}

} // namespace kiv
