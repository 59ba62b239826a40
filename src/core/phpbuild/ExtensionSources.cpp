#include "core/phpbuild/ExtensionSources.h"

#include <unistd.h>

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>

#include "core/foundation/KIVError.h"
#include "core/foundation/KIVPaths.h"
#include "core/foundation/SystemError.h"

namespace kiv::ExtensionSources {

namespace {

constexpr QDir::Filters everything = QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot;

void copyItem(const QString &from, const QString &to)
{
    const QFileInfo info(from);
    if (info.isDir() && !info.isSymLink()) {
        KIVPaths::ensureDirectory(to);
        for (const QFileInfo &child : QDir(from).entryInfoList(everything)) {
            copyItem(child.filePath(), to + QLatin1Char('/') + child.fileName());
        }
        return;
    }
    if (info.isSymLink()) {
        // A link is copied as the link it is, never as what it points at.
        char target[4096];
        const ssize_t length = ::readlink(QFile::encodeName(from).constData(), target, sizeof target - 1);
        if (length < 0) {
            throwSystemError(errno, from);
        }
        if (::symlink(QByteArray(target, length).constData(), QFile::encodeName(to).constData()) != 0) {
            throwSystemError(errno, to);
        }
        return;
    }
    if (!QFile::copy(from, to)) {
        throwSystemError(QFileInfo::exists(to) ? EEXIST : EIO, to);
    }
}

QByteArray contentOf(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        throwSystemError(EACCES, path);
    }
    return file.readAll();
}

void merge(const QString &source, const QString &destination)
{
    if (!QFileInfo::exists(destination)) {
        copyItem(source, destination);
        return;
    }
    const QFileInfo from(source);
    const QFileInfo to(destination);
    if (from.isSymLink() || to.isSymLink()) {
        throw KIVError(QStringLiteral("An extension source test path contains a symbolic link."));
    }
    if (from.isDir() && to.isDir()) {
        for (const QFileInfo &child : QDir(source).entryInfoList(everything)) {
            merge(child.filePath(), destination + QLatin1Char('/') + child.fileName());
        }
        return;
    }
    if (from.isFile() && to.isFile() && contentOf(source) == contentOf(destination)) {
        return;
    }
    throw KIVError(QStringLiteral("PHP and PECL contain different files at ") + to.fileName() +
                   QStringLiteral(". Review the extension source merge."));
}

} // namespace

void installExtensionSources(const QString &from, const QString &to)
{
    const QFileInfo destination(to);
    if (!destination.exists() && !destination.isSymLink()) {
        copyItem(from, to);
        return;
    }
    if (!destination.isDir() && !destination.isSymLink()) {
        throwSystemError(ENOTDIR, to); // a file where PHP keeps an extension folder
    }
    const QStringList listing = QDir(to).entryList(everything);
    if (listing == QStringList{QStringLiteral("tests")} && !destination.isSymLink()) {
        for (const QFileInfo &entry : QDir(from).entryInfoList(everything)) {
            merge(entry.filePath(), to + QLatin1Char('/') + entry.fileName());
        }
        return;
    }
    throw KIVError(QStringLiteral("PHP already contains the ") + destination.fileName() +
                   QStringLiteral(" extension. Review its source before replacing it with PECL."));
}

bool isNoticeName(const QString &name)
{
    const QString upper = name.toUpper();
    for (const char *start : {"LICENSE", "LICENCE", "COPYING", "NOTICE"}) {
        if (upper.startsWith(QLatin1String(start))) {
            return true;
        }
    }
    return upper == QLatin1String("COPYRIGHT") || upper == QLatin1String("THIRD-PARTY-LICENSES.MD");
}

void copyNotices(const QString &from, const QString &to)
{
    const QString root = QFileInfo(from).canonicalFilePath();
    KIVPaths::ensureDirectory(to);
    if (root.isEmpty()) {
        return;
    }
    QDirIterator entries(root, everything, QDirIterator::Subdirectories);
    while (entries.hasNext()) {
        const QString path = entries.next();
        const QFileInfo info = entries.fileInfo();
        if (!isNoticeName(info.fileName()) || !info.isFile() || info.isSymLink()) {
            continue;
        }
        const QString target = to + QLatin1Char('/') + path.mid(root.size() + 1);
        KIVPaths::ensureDirectory(QFileInfo(target).path());
        if (!QFile::copy(path, target)) {
            throwSystemError(QFileInfo::exists(target) ? EEXIST : EIO, target);
        }
    }
}

} // namespace kiv::ExtensionSources
