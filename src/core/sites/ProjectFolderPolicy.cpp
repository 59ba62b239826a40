#include "core/sites/ProjectFolderPolicy.h"

#include <algorithm>

#include <QDir>
#include <QStringList>

#include "core/foundation/CanonicalPath.h"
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

/// Folders that hold keys and credentials wherever they are found: another account's home, a
/// copied home or a container's root hold them under these names too.
const QStringList secretStores{
    QStringLiteral(".ssh"),    QStringLiteral(".gnupg"),
    QStringLiteral(".aws"),    QStringLiteral(".azure"),
    QStringLiteral(".kube"),   QStringLiteral(".docker"),
    QStringLiteral(".config"), QStringLiteral(".password-store"),
    QStringLiteral(".pki"),    QStringLiteral(".local/share/keyrings"),
};

QString parentOf(const QString &path)
{
    return path.left(path.lastIndexOf(QLatin1Char('/')));
}

bool isWithin(const QString &folder, const QString &tree)
{
    return folder == tree || folder.startsWith(tree + QLatin1Char('/'));
}

/// A dot folder of the home holds the account's settings, keys and caches; none is a project,
/// and serving one hands its files to every local user.
bool isInsideHiddenHomeFolder(const QString &folder, const QString &home)
{
    const QString prefix = home == QLatin1String("/") ? home : home + QLatin1Char('/');
    return folder.startsWith(prefix) && folder.at(prefix.size()) == QLatin1Char('.');
}

bool isInsideSecretStore(const QString &folder)
{
    const QString path = folder + QLatin1Char('/');
    return std::any_of(secretStores.begin(), secretStores.end(), [&path](const QString &store) {
        return path.contains(QLatin1Char('/') + store + QLatin1Char('/'));
    });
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
    // Whoever's they are, the folders in /home are home folders, also where /home is a link to
    // another disk or to /var/home.
    if (parentOf(path) == QLatin1String("/home") ||
        parentOf(path) == canonicalPath(QStringLiteral("/home"))) {
        return false;
    }
    // The project folder comes with its links resolved, so the home is compared in the same
    // form; its written form is kept as well, for a caller that passes a folder as written.
    const QString writtenHome = QDir::cleanPath(home);
    const QString resolvedHome = resolvedPath(home);
    for (const QString &homeFolder : {writtenHome, resolvedHome}) {
        if (homeFolder == path || isWithin(homeFolder, path) || isInsideHiddenHomeFolder(path, homeFolder)) {
            return false;
        }
    }
    if (isInsideSecretStore(path)) {
        return false;
    }
    // The account's own folders are its projects wherever the home lives, /var/home included.
    if (resolvedHome.count(QLatin1Char('/')) >= 2 && isWithin(path, resolvedHome)) {
        return true;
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
