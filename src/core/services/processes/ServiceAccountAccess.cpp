#include "core/services/processes/ServiceAccountAccess.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include "core/foundation/AccountPassage.h"
#include "core/foundation/FileDescriptor.h"
#include "core/foundation/KIVError.h"
#include "core/foundation/KIVPaths.h"
#include "core/foundation/SystemError.h"
#include "core/services/instances/ServiceInstanceFolder.h"
#include "core/services/processes/ServiceLaunchConfiguration.h"

namespace kiv::ServiceAccountAccess {

using namespace Qt::StringLiterals;

namespace {

/// The account as the lower layer names it.
AccountPassage::Grantee grantee(const ServiceAccount::Identity &account)
{
    return {.name = account.name, .uid = account.uid};
}

/// Gives the folder open as `directory` and everything below it to the account. Each entry is
/// reached from its folder's descriptor and never through a link, so a link placed inside hands
/// over only itself.
void handOverTree(int directory, const QString &path, const ServiceAccount::Identity &account)
{
    if (::fchown(directory, account.uid, account.gid) != 0) {
        throwSystemError(errno, path);
    }
    const int listing = ::dup(directory);
    std::unique_ptr<DIR, int (*)(DIR *)> entries(listing >= 0 ? ::fdopendir(listing) : nullptr, ::closedir);
    if (!entries) {
        if (listing >= 0) {
            ::close(listing);
        }
        throwSystemError(errno, path);
    }
    while (const dirent *entry = ::readdir(entries.get())) {
        const char *name = entry->d_name;
        if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0) {
            continue;
        }
        const QString child = path + u'/' + QFile::decodeName(name);
        struct stat status = {};
        if (::fstatat(directory, name, &status, AT_SYMLINK_NOFOLLOW) != 0) {
            throwSystemError(errno, child);
        }
        if (S_ISDIR(status.st_mode)) {
            const FileDescriptor inner(
                ::openat(directory, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
            if (!inner.isOpen()) {
                throwSystemError(errno, child);
            }
            handOverTree(inner.get(), child, account);
        } else if ((status.st_uid != account.uid || status.st_gid != account.gid) &&
                   ::fchownat(directory, name, account.uid, account.gid, AT_SYMLINK_NOFOLLOW) != 0) {
            throwSystemError(errno, child);
        }
    }
}

} // namespace

void handOver(const QString &folder, const ServiceAccount::Identity &account)
{
    KIVPaths::ensureDirectory(folder);
    const FileDescriptor top = FileDescriptor::openWithoutFollowing(folder, O_RDONLY | O_DIRECTORY);
    handOverTree(top.get(), folder, account);
}

void ensureSocketFolder(const QString &folder, const ServiceAccount::Identity &account)
{
    const QByteArray encoded = QFile::encodeName(folder);
    struct stat status = {};
    if (::lstat(encoded.constData(), &status) != 0 || status.st_uid != account.uid) {
        // Missing or still KIV's: checked as KIV's own private folder, then given away.
        ServiceLaunch::ensureSocketDirectory(folder);
        if (::lchown(encoded.constData(), account.uid, account.gid) != 0 ||
            ::lstat(encoded.constData(), &status) != 0) {
            throwSystemError(errno, folder);
        }
    }
    if (!S_ISDIR(status.st_mode) || status.st_uid != account.uid || (status.st_mode & 077) != 0) {
        throw KIVError(u"The service socket folder %1 is not a private folder of the account %2. Remove it, "
                       u"then start the service again."_s.arg(folder, account.name));
    }
}

void allowPassage(const QString &path, const ServiceAccount::Identity &account)
{
    AccountPassage::allowPassage(path, grantee(account));
}

void allowReading(const QString &file, const ServiceAccount::Identity &account)
{
    AccountPassage::allowReading(file, grantee(account));
}

void prepare(const DataRoot &root, const ServiceInstance &instance, const QString &executable,
             const ServiceAccount::Identity &account)
{
    // An engine installed in the data root is run, and reads its libraries, as the account.
    allowPassage(executable, account);
    const QString folder = ServiceInstanceFolder::directory(root, instance);
    if (ServiceLaunch::usesSocketDirectory(instance.kind)) {
        const QString sockets = ServiceLaunch::socketDirectory(instance);
        ensureSocketFolder(sockets, account);
        allowPassage(sockets + u"/server"_s, account);
    }
    if (instance.kind == ServiceKind::memcached) {
        return; // keeps nothing on disk
    }
    // Also what an instance that ran as root before left there: it becomes the account's at
    // its next start, with nothing in it lost.
    handOver(folder + u"/data"_s, account);
    allowPassage(folder + u"/data"_s, account);
    if (instance.kind == ServiceKind::meilisearch) {
        // Its dumps and snapshots go beside the data, into folders of the working folder.
        handOver(folder + u"/dumps"_s, account);
        handOver(folder + u"/snapshots"_s, account);
    }
    const QString configuration = ServiceInstanceFolder::configurationPath(root, instance);
    if (QFileInfo::exists(configuration)) {
        allowReading(configuration, account);
    }
    const QDir certificates(folder + u"/certificates"_s);
    for (const QString &name : certificates.entryList(QDir::Files | QDir::Hidden)) {
        allowReading(certificates.filePath(name), account);
    }
}

} // namespace kiv::ServiceAccountAccess
