#include "core/services/engines/LegacyPostgresRuntime.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QUuid>

#include "core/foundation/FolderEntries.h"
#include "core/foundation/FolderRemoval.h"
#include "core/foundation/KIVError.h"
#include "core/foundation/KIVPaths.h"
#include "core/foundation/StoredJson.h"
#include "core/foundation/SystemError.h"

namespace kiv::LegacyPostgresRuntime {

using namespace Qt::StringLiterals;

namespace {

bool exists(const QString &path)
{
    struct stat status = {};
    return ::lstat(QFile::encodeName(path).constData(), &status) == 0;
}

void makeFolder(const QString &path)
{
    if (!QFileInfo(path).isDir() && !QDir().mkpath(path)) {
        throwSystemError(EACCES, path);
    }
}

void makeLink(const QString &target, const QString &link)
{
    if (!QFile::link(target, link)) {
        throwSystemError(EEXIST, link);
    }
}

/// The links that let the copied programs find the installation's shared files and libraries.
void linkResources(const QString &prefix, const QString &keg, const QString &formula, const QString &version)
{
    const QString cellar = prefix + u"/Cellar/"_s + formula + u'/' + version;
    if (!exists(prefix + u"/opt/"_s + formula)) {
        makeFolder(prefix + u"/opt"_s);
        makeLink(u"../Cellar/"_s + formula + u'/' + version, prefix + u"/opt/"_s + formula);
    }
    for (const QString &sub : {u"share"_s, u"lib"_s}) {
        if (!exists(prefix + u'/' + sub + u'/' + formula)) {
            makeFolder(prefix + u'/' + sub);
            QString source = keg + u'/' + sub + u"/postgresql"_s;
            if (!exists(source)) {
                source = keg + u'/' + sub + u'/' + formula;
                if (!exists(source)) {
                    throw KIVError(u"The PostgreSQL package is missing its "_s + sub + u" resources."_s);
                }
            }
            makeLink(source, prefix + u'/' + sub + u'/' + formula);
        }
        makeFolder(cellar + u'/' + sub);
        for (const QString &name : {u"postgresql"_s, formula}) {
            if (!exists(cellar + u'/' + sub + u'/' + name)) {
                makeLink(u"../../../../"_s + sub + u'/' + formula, cellar + u'/' + sub + u'/' + name);
            }
        }
    }
}

/// Copies a program folder of the installation. Links between its programs (PostgreSQL up to 15
/// ships `postmaster -> postgres`) are made again as the same links; a link that leads out of the
/// folder, or anything but folders, files and links, is refused.
void copyPrograms(const QString &from, const QString &to, const QString &top)
{
    if (::mkdir(QFile::encodeName(to).constData(), 0755) != 0) {
        throwSystemError(errno, to);
    }
    for (const QString &name : folderEntryNames(from)) {
        const QString source = from + u'/' + name;
        const QString target = to + u'/' + name;
        struct stat status = {};
        if (::lstat(QFile::encodeName(source).constData(), &status) != 0) {
            throwSystemError(errno, source);
        }
        if (S_ISDIR(status.st_mode)) {
            copyPrograms(source, target, top);
        } else if (S_ISREG(status.st_mode)) {
            if (!QFile::copy(source, target)) {
                throwSystemError(EIO, target);
            }
            ::chmod(QFile::encodeName(target).constData(), status.st_mode & 07777);
        } else if (S_ISLNK(status.st_mode)) {
            const QByteArray written = [&] {
                QByteArray buffer(4'096, Qt::Uninitialized);
                const ssize_t length =
                    ::readlink(QFile::encodeName(source).constData(), buffer.data(), buffer.size());
                return length < 0 ? QByteArray() : buffer.left(length);
            }();
            const QString relative = QFile::decodeName(written);
            const QString within = QDir::cleanPath(QDir(top).relativeFilePath(from) + u'/' + relative);
            if (relative.isEmpty() || QDir::isAbsolutePath(relative) || within == u".."_s ||
                within.startsWith(u"../"_s)) {
                throw KIVError(u"The PostgreSQL installation's program "_s + name +
                               u" links outside its folder, so KIV did not copy the installation."_s);
            }
            if (::symlink(written.constData(), QFile::encodeName(target).constData()) != 0) {
                throwSystemError(errno, target);
            }
        } else {
            throw KIVError(u"The PostgreSQL installation's folder holds "_s + name +
                           u", which is no program file, so KIV did not copy the installation."_s);
        }
    }
}

} // namespace

QString relocated(const QString &toolsFolder, const QString &executable)
{
    const QString resolved = QFileInfo(executable).canonicalFilePath().isEmpty()
                                 ? executable
                                 : QFileInfo(executable).canonicalFilePath();
    const QString keg = QFileInfo(QFileInfo(resolved).path()).path();
    const QString formula = QFileInfo(QFileInfo(keg).path()).fileName();
    const QString version = QFileInfo(keg).fileName();
    if (!formula.startsWith(u"postgresql@"_s) || !keg.contains(u"/Cellar/"_s)) {
        return executable;
    }
    const QString runtimes = toolsFolder + u"/postgresql-runtime"_s;
    const QString prefix = runtimes + u'/' + formula + u'-' + version;
    const QString relative = u"/Cellar/"_s + formula + u'/' + version + u"/bin/postgres"_s;
    if (QFileInfo(prefix + relative).isExecutable() && QFileInfo(prefix + relative).isFile()) {
        linkResources(prefix, keg, formula, version);
        return prefix + relative;
    }
    KIVPaths::ensureDirectory(runtimes);
    // Built aside and moved into place whole: a start that fails half-way leaves nothing in use,
    // and of two starts building at once the first to finish wins.
    const QString staging = runtimes + u"/.prepare-"_s + StoredJson::uuid(QUuid::createUuid());
    KIVPaths::ensureDirectory(staging);
    try {
        const QString cellar = staging + u"/Cellar/"_s + formula + u'/' + version;
        makeFolder(cellar);
        copyPrograms(keg + u"/bin"_s, cellar + u"/bin"_s, keg + u"/bin"_s);
        linkResources(staging, keg, formula, version);
        if (!exists(prefix) &&
            std::rename(QFile::encodeName(staging).constData(), QFile::encodeName(prefix).constData()) != 0 &&
            !exists(prefix)) {
            throwSystemError(errno, prefix);
        }
    } catch (...) {
        removeFolderTree(staging);
        throw;
    }
    removeFolderTree(staging);
    return prefix + relative;
}

} // namespace kiv::LegacyPostgresRuntime
