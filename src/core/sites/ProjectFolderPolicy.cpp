#include "core/sites/ProjectFolderPolicy.h"

#include <QDir>
#include <QStringList>

#include "core/foundation/KIVError.h"

namespace kiv::ProjectFolderPolicy {

namespace {

/// Whole trees that belong to the system: nothing in them is a project.
const QStringList systemTrees{
    QStringLiteral("/bin"),        QStringLiteral("/boot"),   QStringLiteral("/dev"),
    QStringLiteral("/etc"),        QStringLiteral("/lib"),    QStringLiteral("/lib32"),
    QStringLiteral("/lib64"),      QStringLiteral("/libx32"), QStringLiteral("/proc"),
    QStringLiteral("/run"),        QStringLiteral("/sbin"),   QStringLiteral("/sys"),
    QStringLiteral("/usr"),        QStringLiteral("/var"),    QStringLiteral("/snap"),
    QStringLiteral("/lost+found"),
};

/// Inside a system tree, the one place that holds web projects by custom.
const QString webProjects = QStringLiteral("/var/www");

QString parentOf(const QString &path)
{
    return path.left(path.lastIndexOf(QLatin1Char('/')));
}

bool isWithin(const QString &folder, const QString &tree)
{
    return folder == tree || folder.startsWith(tree + QLatin1Char('/'));
}

} // namespace

bool isAllowed(const QString &folder, const QString &home)
{
    const QString path = QDir::cleanPath(folder);
    if (!path.startsWith(QLatin1Char('/')) || path == QLatin1String("/")) {
        return false;
    }
    // Every folder directly under the root is shared by the system or holds other users' files.
    if (path.lastIndexOf(QLatin1Char('/')) == 0) {
        return false;
    }
    // Whoever's they are, the folders in /home are home folders.
    if (parentOf(path) == QLatin1String("/home")) {
        return false;
    }
    const QString homeFolder = QDir::cleanPath(home);
    if (homeFolder == path || isWithin(homeFolder, path)) {
        return false;
    }
    if (path.startsWith(webProjects + QLatin1Char('/'))) {
        return true;
    }
    for (const QString &tree : systemTrees) {
        if (isWithin(path, tree)) {
            return false;
        }
    }
    return true;
}

void validate(const QString &folder, const QString &home)
{
    if (!isAllowed(folder, home)) {
        throw KIVError(QStringLiteral("Choose a project folder of its own: KIV never serves the file "
                                      "system\u2019s root, a system folder or the home folder itself."));
    }
}

} // namespace kiv::ProjectFolderPolicy
