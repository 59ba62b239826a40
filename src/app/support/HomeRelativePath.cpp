#include "app/support/HomeRelativePath.h"

#include <QDir>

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

QString abbreviatedHome(const QString &path)
{
    return homeRelativePath(path, QDir::homePath());
}

} // namespace kiv
