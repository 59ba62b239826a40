#include "core/services/processes/ServiceAccountAccess.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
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
#include <QtEndian>

#include "core/foundation/FileDescriptor.h"
#include "core/foundation/KIVError.h"
#include "core/foundation/KIVPaths.h"
#include "core/foundation/SystemError.h"
#include "core/services/instances/ServiceInstanceFolder.h"
#include "core/services/processes/ServiceLaunchConfiguration.h"

namespace kiv::ServiceAccountAccess {

using namespace Qt::StringLiterals;

namespace {

// The kernel's form of a POSIX access-control list (linux/posix_acl_xattr.h): a version, then
// entries sorted by tag and id, all little-endian.
constexpr const char *aclAttribute = "system.posix_acl_access";
constexpr std::uint32_t aclVersion = 2;
constexpr std::uint16_t tagUserObject = 0x01;
constexpr std::uint16_t tagUser = 0x02;
constexpr std::uint16_t tagGroupObject = 0x04;
constexpr std::uint16_t tagMask = 0x10;
constexpr std::uint16_t tagOther = 0x20;
constexpr std::uint32_t undefinedID = 0xFFFFFFFF;

struct AclEntry
{
    std::uint16_t tag = 0;
    std::uint16_t permissions = 0;
    std::uint32_t id = undefinedID;
};

std::vector<AclEntry> readAcl(int descriptor, mode_t mode, const QString &path)
{
    std::vector<char> bytes(4 + 8 * 64);
    const ssize_t size = ::fgetxattr(descriptor, aclAttribute, bytes.data(), bytes.size());
    if (size < 0 && errno != ENODATA) {
        throwSystemError(errno, path);
    }
    if (size < 0) {
        // No list yet: the mode bits are the whole of it.
        return {{tagUserObject, static_cast<std::uint16_t>((mode >> 6) & 7), undefinedID},
                {tagGroupObject, static_cast<std::uint16_t>((mode >> 3) & 7), undefinedID},
                {tagOther, static_cast<std::uint16_t>(mode & 7), undefinedID}};
    }
    std::vector<AclEntry> entries;
    for (ssize_t offset = 4; offset + 8 <= size; offset += 8) {
        const auto *raw = reinterpret_cast<const uchar *>(bytes.data() + offset);
        entries.push_back({qFromLittleEndian<std::uint16_t>(raw), qFromLittleEndian<std::uint16_t>(raw + 2),
                           qFromLittleEndian<std::uint32_t>(raw + 4)});
    }
    return entries;
}

void writeAcl(int descriptor, std::vector<AclEntry> entries, const QString &path)
{
    std::sort(entries.begin(), entries.end(), [](const AclEntry &left, const AclEntry &right) {
        return left.tag != right.tag ? left.tag < right.tag : left.id < right.id;
    });
    QByteArray bytes(static_cast<qsizetype>(4 + 8 * entries.size()), '\0');
    auto *raw = reinterpret_cast<uchar *>(bytes.data());
    qToLittleEndian(aclVersion, raw);
    for (std::size_t index = 0; index < entries.size(); ++index) {
        uchar *entry = raw + 4 + 8 * index;
        qToLittleEndian(entries[index].tag, entry);
        qToLittleEndian(entries[index].permissions, entry + 2);
        qToLittleEndian(entries[index].id, entry + 4);
    }
    if (::fsetxattr(descriptor, aclAttribute, bytes.constData(), static_cast<std::size_t>(bytes.size()), 0) !=
        0) {
        if (errno == EOPNOTSUPP) {
            throw KIVError(u"The file system of %1 has no access-control lists, so the account %2 cannot "
                           u"reach its service there. Move KIV's data folder, or start KIV as an ordinary "
                           u"user."_s.arg(path, ServiceAccount::name));
        }
        throwSystemError(errno, path);
    }
}

/// Adds `permissions` for the account to the entry of the file open as `descriptor`. The mask
/// grows by the same bits only, so what the owning group may do stays as it was.
void grant(int descriptor, const QString &path, const ServiceAccount::Identity &account,
           std::uint16_t permissions)
{
    struct stat status = {};
    if (::fstat(descriptor, &status) != 0) {
        throwSystemError(errno, path);
    }
    if (status.st_uid == account.uid) {
        return;
    }
    std::vector<AclEntry> entries = readAcl(descriptor, status.st_mode, path);
    auto user = std::find_if(entries.begin(), entries.end(), [&](const AclEntry &entry) {
        return entry.tag == tagUser && entry.id == account.uid;
    });
    auto mask = std::find_if(entries.begin(), entries.end(),
                             [](const AclEntry &entry) { return entry.tag == tagMask; });
    if (user != entries.end() && (user->permissions & permissions) == permissions && mask != entries.end() &&
        (mask->permissions & permissions) == permissions) {
        return;
    }
    if (user == entries.end()) {
        entries.push_back({tagUser, permissions, account.uid});
    } else {
        user->permissions |= permissions;
    }
    mask = std::find_if(entries.begin(), entries.end(),
                        [](const AclEntry &entry) { return entry.tag == tagMask; });
    if (mask == entries.end()) {
        const auto group = std::find_if(entries.begin(), entries.end(),
                                        [](const AclEntry &entry) { return entry.tag == tagGroupObject; });
        entries.push_back(
            {tagMask,
             static_cast<std::uint16_t>((group != entries.end() ? group->permissions : 0) | permissions),
             undefinedID});
    } else {
        mask->permissions |= permissions;
    }
    writeAcl(descriptor, std::move(entries), path);
}

FileDescriptor openWithoutFollowing(const QString &path, int flags)
{
    FileDescriptor file(
        ::open(QFile::encodeName(path).constData(), flags | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
    if (!file.isOpen()) {
        throwSystemError(errno, path);
    }
    return file;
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
    const FileDescriptor top = openWithoutFollowing(folder, O_RDONLY | O_DIRECTORY);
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
    // The real folders the path runs through: a link on the way is passed by its target.
    QString folder = QFileInfo(QFileInfo(path).absolutePath()).canonicalFilePath();
    if (folder.isEmpty()) {
        throwSystemError(ENOENT, path);
    }
    while (true) {
        const FileDescriptor directory = openWithoutFollowing(folder, O_RDONLY | O_DIRECTORY);
        struct stat status = {};
        if (::fstat(directory.get(), &status) != 0) {
            throwSystemError(errno, folder);
        }
        if ((status.st_mode & S_IXOTH) == 0) {
            grant(directory.get(), folder, account, 1);
        }
        if (folder == u"/"_s) {
            return;
        }
        folder = QFileInfo(folder).absolutePath();
    }
}

void allowReading(const QString &file, const ServiceAccount::Identity &account)
{
    const FileDescriptor opened = openWithoutFollowing(file, O_RDONLY);
    grant(opened.get(), file, account, 4);
    allowPassage(file, account);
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
