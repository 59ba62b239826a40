#include "core/foundation/KIVCommandPaths.h"

#include <unistd.h>

#include <cerrno>

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include "core/foundation/KIVError.h"
#include "core/foundation/KIVIdentity.h"
#include "core/foundation/SystemError.h"

namespace kiv::KIVCommandPaths {

namespace {

QString standardised(const QString &path)
{
    return QDir::cleanPath(path);
}

QString resolvedHome(const QString &home)
{
    const QString canonical = QFileInfo(home).canonicalFilePath();
    return standardised(canonical.isEmpty() ? home : canonical);
}

[[noreturn]] void refuseUninspectable(const QString &path)
{
    throw KIVError(QStringLiteral("Could not inspect KIV's command path: ") + path);
}

[[noreturn]] void refuseMissing(const QString &path)
{
    throw KIVError(QStringLiteral("KIV's existing data directory is missing: ") + path);
}

/// A folder on the way to the alias must be a real folder that only this user can change, or
/// someone else could swap where terminal commands lead.
void requireOwnedFolder(const QString &path)
{
    struct stat info = {};
    if (lstat(QFile::encodeName(path).constData(), &info) != 0) {
        if (errno == ENOENT) {
            refuseMissing(path);
        }
        refuseUninspectable(path);
    }
    if (!S_ISDIR(info.st_mode) || info.st_uid != getuid() || (info.st_mode & 0022) != 0) {
        throw KIVError(
            QStringLiteral("KIV's command alias requires owned directories without shared write access: ") +
            path);
    }
}

QString readLinkText(const QString &path)
{
    const QByteArray encoded = QFile::encodeName(path);
    QByteArray buffer(4096, Qt::Uninitialized);
    const ssize_t length = readlink(encoded.constData(), buffer.data(), buffer.size());
    if (length < 0) {
        throwSystemError(errno, path);
    }
    buffer.truncate(length);
    return QFile::decodeName(buffer);
}

} // namespace

QString root(const QString &dataRoot, const QString &home, const EnvironmentMap &environment)
{
    if (KIVIdentity::hasCustomHome(environment)) {
        return dataRoot;
    }
    const QDir homeFolder(home);
    if (standardised(dataRoot) == standardised(homeFolder.filePath(KIVIdentity::legacyDataDirectory))) {
        return standardised(homeFolder.filePath(KIVIdentity::dataDirectory));
    }
    return dataRoot;
}

QString path(const QString &location, const QString &dataRoot, const QString &home,
             const EnvironmentMap &environment)
{
    const QString standardLocation = standardised(location);
    const QString standardRoot = standardised(dataRoot);
    const bool inside =
        standardLocation == standardRoot || standardLocation.startsWith(standardRoot + QLatin1Char('/'));
    if (!inside) {
        return location;
    }
    const QString commandRoot = root(dataRoot, home, environment);
    if (standardised(commandRoot) == standardRoot) {
        return location;
    }
    if (standardLocation == standardRoot) {
        return commandRoot;
    }
    return commandRoot + QLatin1Char('/') + standardLocation.mid(standardRoot.size() + 1);
}

QString prepare(const QString &dataRoot, const QString &home, const EnvironmentMap &environment)
{
    const QString commandRoot = root(dataRoot, home, environment);
    if (standardised(commandRoot) == standardised(dataRoot)) {
        return commandRoot;
    }
    const QString resolved = resolvedHome(home);
    const QDir homeFolder(resolved);
    const QString applicationSupport = homeFolder.filePath(KIVIdentity::applicationSupportDirectory);
    const QString target = homeFolder.filePath(KIVIdentity::legacyDataDirectory);
    const QString alias = homeFolder.filePath(KIVIdentity::dataDirectory);

    // Every folder from the home folder down to the sibling's data folder, outermost first.
    QStringList folders{resolved};
    for (const QString &component : KIVIdentity::applicationSupportDirectory.split(QLatin1Char('/'))) {
        folders.append(QDir(folders.last()).filePath(component));
    }
    Q_ASSERT(folders.last() == applicationSupport &&
             "the alias lives directly in the application-data folder");
    folders.append(target);
    for (const QString &folder : folders) {
        requireOwnedFolder(folder);
    }

    const QByteArray encodedAlias = QFile::encodeName(alias);
    struct stat info = {};
    if (lstat(encodedAlias.constData(), &info) != 0) {
        if (errno != ENOENT) {
            refuseUninspectable(alias);
        }
        if (symlink(QFile::encodeName(target).constData(), encodedAlias.constData()) != 0) {
            throw KIVError(QStringLiteral("Could not create KIV's command alias at ") + commandRoot +
                           QStringLiteral(". Existing files are preserved."));
        }
        if (lstat(encodedAlias.constData(), &info) != 0) {
            if (errno == ENOENT) {
                refuseMissing(alias);
            }
            refuseUninspectable(alias);
        }
    }
    validateAlias(alias, target, info);
    return commandRoot;
}

void validateAlias(const QString &alias, const QString &target, const struct stat &info)
{
    const bool isOwnLink = S_ISLNK(info.st_mode) && info.st_uid == getuid();
    if (!isOwnLink || readLinkText(alias) != target) {
        throw KIVError(alias +
                       QStringLiteral(" already exists and is not KIV's expected command alias. It was left "
                                      "unchanged; review that path before updating terminal setup."));
    }
}

} // namespace kiv::KIVCommandPaths
