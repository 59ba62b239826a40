#include "core/sites/ProjectFolderPolicy.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <vector>

#include <QDir>
#include <QFile>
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
    return folder.size() > prefix.size() && folder.startsWith(prefix) &&
           folder.at(prefix.size()) == QLatin1Char('.');
}

bool isInsideSecretStore(const QString &folder)
{
    const QString path = folder + QLatin1Char('/');
    return std::any_of(secretStores.begin(), secretStores.end(), [&path](const QString &store) {
        return path.contains(QLatin1Char('/') + store + QLatin1Char('/'));
    });
}

/// A folder as the file system knows it, whichever path leads to it.
struct Identity
{
    dev_t device = 0;
    ino_t inode = 0;
    mode_t mode = 0;

    friend bool operator==(const Identity &left, const Identity &right)
    {
        return left.device == right.device && left.inode == right.inode;
    }
};

/// The identity of what `path` leads to (links followed); nullopt when it does not exist.
std::optional<Identity> identityOf(const QString &path)
{
    struct stat status = {};
    if (::stat(QFile::encodeName(path).constData(), &status) != 0) {
        return std::nullopt;
    }
    return Identity{status.st_dev, status.st_ino, status.st_mode};
}

bool holds(const std::vector<Identity> &identities, const std::optional<Identity> &identity)
{
    return identity && std::find(identities.begin(), identities.end(), *identity) != identities.end();
}

QString joined(const QString &folder, const QString &name)
{
    return folder == QLatin1String("/") ? folder + name : folder + QLatin1Char('/') + name;
}

/// An absolute `path` as the kernel resolves it, one component after the other (a ".." after a
/// link leads to the parent of the link's target), with the path of every link met on the way,
/// each as it was met. Where some component is missing, the rest is kept as written, cleaned.
struct Resolution
{
    QString folder;
    QStringList links;
};

Resolution resolve(const QString &path)
{
    // The kernel's own limit on links followed in one lookup.
    constexpr int mostLinks = 40;
    Resolution resolution;
    QStringList pending = path.split(QLatin1Char('/'), Qt::SkipEmptyParts);
    QString current = QStringLiteral("/");
    const auto unresolved = [&](const QString &part) {
        pending.prepend(part);
        resolution.folder = QDir::cleanPath(joined(current, pending.join(QLatin1Char('/'))));
        return resolution;
    };
    while (!pending.isEmpty()) {
        const QString part = pending.takeFirst();
        if (part == QLatin1String(".")) {
            continue;
        }
        if (part == QLatin1String("..")) {
            current = parentPath(current);
            continue;
        }
        const QString next = joined(current, part);
        const QByteArray encoded = QFile::encodeName(next);
        struct stat status = {};
        if (::lstat(encoded.constData(), &status) != 0) {
            return unresolved(part);
        }
        if (!S_ISLNK(status.st_mode)) {
            current = next;
            continue;
        }
        QByteArray target(4096, Qt::Uninitialized);
        const ssize_t length = ::readlink(encoded.constData(), target.data(), target.size());
        if (resolution.links.size() == mostLinks || length <= 0) {
            return unresolved(part);
        }
        resolution.links.append(next);
        target.truncate(length);
        const QString text = QFile::decodeName(target);
        if (text.startsWith(QLatin1Char('/'))) {
            current = QStringLiteral("/");
        }
        pending = text.split(QLatin1Char('/'), Qt::SkipEmptyParts) + pending;
    }
    resolution.folder = current;
    return resolution;
}

/// One mount: which file system (its device), which of its folders (`root`, as the file system
/// names it) and where that folder is seen (`point`).
struct Mount
{
    QByteArray device;
    QString root;
    QString point;
};

/// A path field of the mount table, whose spaces, tabs, line feeds and backslashes are written
/// as octal escapes.
QString mountField(const QByteArray &field)
{
    QByteArray bytes;
    for (qsizetype index = 0; index < field.size(); ++index) {
        if (field[index] == '\\' && index + 3 < field.size()) {
            bool ok = false;
            const int code = field.mid(index + 1, 3).toInt(&ok, 8);
            if (ok) {
                bytes.append(static_cast<char>(code));
                index += 3;
                continue;
            }
        }
        bytes.append(field[index]);
    }
    return QFile::decodeName(bytes);
}

/// This process's mounts, in the kernel's order (a later mount at the same point covers an
/// earlier one).
std::vector<Mount> mountTable()
{
    std::vector<Mount> mounts;
    QFile file(QStringLiteral("/proc/self/mountinfo"));
    if (!file.open(QIODevice::ReadOnly)) {
        return mounts;
    }
    const QList<QByteArray> lines = file.readAll().split('\n');
    for (const QByteArray &line : lines) {
        const QList<QByteArray> fields = line.split(' ');
        if (fields.size() > 4) {
            mounts.push_back(Mount{fields[2], mountField(fields[3]), mountField(fields[4])});
        }
    }
    return mounts;
}

/// `isWithin` for a tree that may be "/" itself, as a mount's root or point often is.
bool isAtOrBelow(const QString &path, const QString &tree)
{
    return tree == QLatin1String("/") ? path.startsWith(tree) : isWithin(path, tree);
}

/// `path` below `prefix`, with the prefix replaced by `replacement` (all absolute, "/" as itself).
QString rebased(const QString &path, const QString &prefix, const QString &replacement)
{
    const QString rest = prefix == QLatin1String("/") ? path : path.mid(prefix.size());
    if (replacement == QLatin1String("/")) {
        return rest.isEmpty() ? replacement : rest;
    }
    return rest == QLatin1String("/") ? replacement : replacement + rest;
}

/// The other paths at which the folder at the resolved `path` is seen: a bind mount shows one
/// folder of a file system at more than one place. Each is checked to lead to the same folder.
QStringList otherPaths(const QString &path, const std::vector<Mount> &mounts)
{
    const Mount *holding = nullptr;
    for (const Mount &mount : mounts) {
        if (isAtOrBelow(path, mount.point) && (!holding || mount.point.size() >= holding->point.size())) {
            holding = &mount;
        }
    }
    const std::optional<Identity> identity = identityOf(path);
    QStringList paths;
    if (!holding || !identity) {
        return paths;
    }
    const QString inFileSystem = rebased(path, holding->point, holding->root);
    for (const Mount &mount : mounts) {
        if (mount.device != holding->device || !isAtOrBelow(inFileSystem, mount.root)) {
            continue;
        }
        const QString other = rebased(inFileSystem, mount.root, mount.point);
        if (other != path && !paths.contains(other) && identityOf(other) == identity) {
            paths.append(other);
        }
    }
    return paths;
}

/// The home in every form in which a path may name it: as the kernel resolves it, as written
/// where that is the same folder (a ".." after a link makes the text name another one), and at
/// every other path a bind mount shows it.
QStringList homeForms(const QString &home, const std::vector<Mount> &mounts)
{
    const QString resolved = resolve(home).folder;
    const QString written = QDir::cleanPath(home);
    QStringList forms{resolved};
    if (written != resolved && identityOf(written) && identityOf(written) == identityOf(resolved)) {
        forms.append(written);
    }
    forms.append(otherPaths(resolved, mounts));
    return forms;
}

/// The folders the home holds under a dot name, wherever their links lead.
std::vector<Identity> hiddenHomeFolders(const QString &home)
{
    std::vector<Identity> identities;
    const std::unique_ptr<DIR, int (*)(DIR *)> entries(::opendir(QFile::encodeName(home).constData()),
                                                       ::closedir);
    if (!entries) {
        return identities;
    }
    while (const dirent *entry = ::readdir(entries.get())) {
        const QString name = QFile::decodeName(entry->d_name);
        if (name.startsWith(QLatin1Char('.')) && name != QLatin1String(".") && name != QLatin1String("..")) {
            const std::optional<Identity> identity = identityOf(joined(home, name));
            if (identity && S_ISDIR(identity->mode)) {
                identities.push_back(*identity);
            }
        }
    }
    return identities;
}

/// Where the links in `folder` lead, for the entries `wanted` picks by name.
QStringList linkTargets(const QString &folder, bool (*wanted)(const QString &name))
{
    QStringList targets;
    const std::unique_ptr<DIR, int (*)(DIR *)> entries(::opendir(QFile::encodeName(folder).constData()),
                                                       ::closedir);
    if (!entries) {
        return targets;
    }
    while (const dirent *entry = ::readdir(entries.get())) {
        const QString name = QFile::decodeName(entry->d_name);
        if (name == QLatin1String(".") || name == QLatin1String("..") || !wanted(name)) {
            continue;
        }
        const QString path = joined(folder, name);
        struct stat status = {};
        if (::lstat(QFile::encodeName(path).constData(), &status) == 0 && S_ISLNK(status.st_mode)) {
            targets.append(resolve(path).folder);
        }
    }
    return targets;
}

/// Where the home's protected entries lead when they are links: its dot entries (`~/.ssh`,
/// `~/.netrc` linked into a dotfiles repository) and what its stores of keys hold (a stow-style
/// `~/.ssh/config` linked there file by file).
QStringList protectedTargets(const QString &home)
{
    QStringList targets =
        linkTargets(home, [](const QString &name) { return name.startsWith(QLatin1Char('.')); });
    for (const QString &store : secretStores) {
        targets += linkTargets(joined(home, store), [](const QString &) { return true; });
    }
    return targets;
}

bool isInSystemTree(const QString &path)
{
    return !path.startsWith(webProjects + QLatin1Char('/')) &&
           std::any_of(systemTrees.begin(), systemTrees.end(),
                       [&path](const QString &tree) { return isWithin(path, tree); });
}

/// The rules on where a folder lies, for `path` resolved: by its path and by the identity of the
/// folder and each folder above it, so that another path to the same folder (a bind mount) keeps
/// them.
bool isAllowedLocation(const QString &path, const QStringList &homes, const std::vector<Mount> &mounts,
                       Use use)
{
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
    for (const QString &homeFolder : homes) {
        if (homeFolder == path || isWithin(homeFolder, path) || isInsideHiddenHomeFolder(path, homeFolder)) {
            return false;
        }
    }
    const QString &resolvedHome = homes.front();

    // The same rules by identity, from the folder up to the root.
    QStringList chain{path};
    while (chain.last() != QLatin1String("/")) {
        chain.append(parentPath(chain.last()));
    }
    QList<std::optional<Identity>> identities;
    for (const QString &folder : chain) {
        identities.push_back(identityOf(folder));
    }
    const std::optional<Identity> root = identityOf(QStringLiteral("/"));
    if (identities.front() == root || (identities.size() > 1 && identities[1] == root) ||
        (identities.size() > 1 && identities[1] && identities[1] == identityOf(QStringLiteral("/home")))) {
        return false;
    }
    const std::optional<Identity> home = identityOf(resolvedHome);
    std::vector<Identity> holdingHome;
    for (QString folder = resolvedHome;; folder = parentPath(folder)) {
        if (const std::optional<Identity> identity = identityOf(folder)) {
            holdingHome.push_back(*identity);
        }
        if (folder == QLatin1String("/")) {
            break;
        }
    }
    if (holds(holdingHome, identities.front())) {
        return false;
    }
    // A dot name of the home that leads back to the home or above it marks no folder of its own.
    std::vector<Identity> hidden = hiddenHomeFolders(resolvedHome);
    hidden.erase(
        std::remove_if(hidden.begin(), hidden.end(),
                       [&holdingHome](const Identity &identity) { return holds(holdingHome, identity); }),
        hidden.end());
    // A project holding where a protected entry's link leads (a dotfiles repository holding the
    // targets of ~/.ssh and ~/.config) hands it out as the home would. A parked folder only
    // holds projects, each judged by itself.
    if (use == Use::project) {
        for (const QString &target : protectedTargets(resolvedHome)) {
            if (isWithin(target, path) && !holds(holdingHome, identityOf(target))) {
                return false;
            }
        }
    }
    bool ownFolder = false;
    for (qsizetype index = 0; index < chain.size(); ++index) {
        if (holds(hidden, identities[index])) {
            return false;
        }
        if (index > 0 && home && identities[index] == home) {
            // The component just below the home's folder.
            if (lastPathComponent(chain[index - 1]).startsWith(QLatin1Char('.'))) {
                return false;
            }
            ownFolder = true;
        }
    }
    if (isInsideSecretStore(path)) {
        return false;
    }
    // A folder mounted here from a system tree, or from the home's own hidden folders, keeps
    // their rules, inside the home as well; so does a folder holding such a mount.
    const auto isHome = [&homes](const QString &other) {
        return std::any_of(homes.begin(), homes.end(),
                           [&other](const QString &homeFolder) { return isWithin(other, homeFolder); });
    };
    QStringList seenAs = otherPaths(path, mounts);
    for (const Mount &mount : mounts) {
        if (mount.point != path && isWithin(mount.point, path)) {
            const std::optional<Identity> mounted = identityOf(mount.point);
            if (holds(hidden, mounted) || holds(holdingHome, mounted)) {
                return false;
            }
            seenAs += otherPaths(mount.point, mounts);
        }
    }
    if (std::any_of(seenAs.begin(), seenAs.end(),
                    [&isHome](const QString &other) { return isInSystemTree(other) && !isHome(other); })) {
        return false;
    }
    // The account's own folders are its projects wherever the home lives, /var/home included.
    if (resolvedHome.count(QLatin1Char('/')) >= 2 && (ownFolder || isWithin(path, resolvedHome))) {
        return true;
    }
    if (path.startsWith(webProjects + QLatin1Char('/'))) {
        return true;
    }
    const std::optional<Identity> web = identityOf(webProjects);
    if (web && std::find(identities.begin() + 1, identities.end(), web) != identities.end()) {
        return true;
    }
    std::vector<Identity> trees;
    for (const QString &tree : systemTrees) {
        if (isWithin(path, tree)) {
            return false;
        }
        // A tree that is another name of the root (no such system has one yet) marks nothing.
        if (const std::optional<Identity> identity = identityOf(tree); identity && identity != root) {
            trees.push_back(*identity);
        }
    }
    return std::none_of(identities.begin(), identities.end(),
                        [&trees](const std::optional<Identity> &identity) { return holds(trees, identity); });
}

} // namespace

bool isAllowed(const QString &folder, const QString &home, Use use)
{
    if (!folder.startsWith(QLatin1Char('/'))) {
        return false;
    }
    const Resolution resolution = resolve(folder);
    const std::vector<Mount> mounts = mountTable();
    const QStringList homes = homeForms(home, mounts);
    // A dot folder of the home or a store of keys, by any of the names the folder goes by: a
    // dotfiles set-up links `~/.config` or `~/.ssh` elsewhere, and the name as written is the one
    // that tells what the folder holds.
    QStringList names = resolution.links;
    names << QDir::cleanPath(folder) << resolution.folder;
    QStringList homeNames = homes;
    if (!homeNames.contains(QDir::cleanPath(home))) {
        homeNames.append(QDir::cleanPath(home));
    }
    for (const QString &name : names) {
        if (isInsideSecretStore(name)) {
            return false;
        }
        for (const QString &homeFolder : homeNames) {
            if (isInsideHiddenHomeFolder(name, homeFolder)) {
                return false;
            }
        }
    }
    return isAllowedLocation(resolution.folder, homes, mounts, use);
}

void validate(const QString &folder, const QString &home, Use use)
{
    if (!isAllowed(folder, home, use)) {
        throw KIVError(QStringLiteral("Choose a project folder of its own: KIV never serves the file "
                                      "system\u2019s root, a system folder or the home folder itself."));
    }
}

} // namespace kiv::ProjectFolderPolicy
