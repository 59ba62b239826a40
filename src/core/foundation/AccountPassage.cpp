#include "core/foundation/AccountPassage.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <vector>

#include <QFile>
#include <QFileInfo>
#include <QtEndian>

#include "core/foundation/FileDescriptor.h"
#include "core/foundation/KIVError.h"
#include "core/foundation/SystemError.h"

namespace kiv::AccountPassage {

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

void writeAcl(int descriptor, std::vector<AclEntry> entries, const QString &path, const Grantee &account)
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
                           u"reach its files there. Move KIV's data folder, or start KIV as an ordinary "
                           u"user."_s.arg(path, account.name));
        }
        throwSystemError(errno, path);
    }
}

/// Adds `permissions` for the account to the entry of the file open as `descriptor`. The mask
/// grows by the same bits only, so what the owning group may do stays as it was.
void grant(int descriptor, const QString &path, const Grantee &account, std::uint16_t permissions)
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
    writeAcl(descriptor, std::move(entries), path, account);
}

} // namespace

void allowPassage(const QString &path, const Grantee &account)
{
    // The real folders the path runs through: a link on the way is passed by its target.
    QString folder = QFileInfo(QFileInfo(path).absolutePath()).canonicalFilePath();
    if (folder.isEmpty()) {
        throwSystemError(ENOENT, path);
    }
    while (true) {
        const FileDescriptor directory = FileDescriptor::openWithoutFollowing(folder, O_RDONLY | O_DIRECTORY);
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

void allowReading(const QString &file, const Grantee &account)
{
    const FileDescriptor opened = FileDescriptor::openWithoutFollowing(file, O_RDONLY);
    grant(opened.get(), file, account, 4);
    allowPassage(file, account);
}

void allowEntering(const QString &folder, const Grantee &account)
{
    const FileDescriptor directory = FileDescriptor::openWithoutFollowing(folder, O_RDONLY | O_DIRECTORY);
    grant(directory.get(), folder, account, 1);
    allowPassage(folder, account);
}

void allowWriting(const QString &folder, const Grantee &account)
{
    const FileDescriptor directory = FileDescriptor::openWithoutFollowing(folder, O_RDONLY | O_DIRECTORY);
    grant(directory.get(), folder, account, 3);
    allowPassage(folder, account);
}

} // namespace kiv::AccountPassage
