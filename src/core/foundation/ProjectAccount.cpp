#include "core/foundation/ProjectAccount.h"

#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QFile>

#include "core/foundation/CanonicalPath.h"
#include "core/foundation/KIVError.h"

namespace kiv::ProjectAccount {

namespace {

std::vector<char> passwordBuffer()
{
    const long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    return std::vector<char>(size > 0 ? static_cast<std::size_t>(size) : 16'384);
}

std::optional<Account> fromEntry(const passwd *entry)
{
    if (entry == nullptr || entry->pw_uid == 0) {
        return std::nullopt;
    }
    Account account{.name = QString::fromUtf8(entry->pw_name), .uid = entry->pw_uid, .gid = entry->pw_gid};
    std::vector<gid_t> groups(32);
    for (;;) {
        int count = static_cast<int>(groups.size());
        if (::getgrouplist(entry->pw_name, entry->pw_gid, groups.data(), &count) >= 0) {
            groups.resize(static_cast<std::size_t>(count));
            break;
        }
        if (count <= static_cast<int>(groups.size())) {
            groups = {entry->pw_gid};
            break;
        }
        groups.resize(static_cast<std::size_t>(count));
    }
    account.groups = std::move(groups);
    return account;
}

std::optional<Account> byIdentity(uid_t uid)
{
    std::vector<char> buffer = passwordBuffer();
    passwd entry{};
    passwd *found = nullptr;
    return ::getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found) == 0 ? fromEntry(found)
                                                                                : std::nullopt;
}

std::optional<Account> byName(const QString &name)
{
    std::vector<char> buffer = passwordBuffer();
    passwd entry{};
    passwd *found = nullptr;
    const QByteArray encoded = name.toUtf8();
    return ::getpwnam_r(encoded.constData(), &entry, buffer.data(), buffer.size(), &found) == 0
               ? fromEntry(found)
               : std::nullopt;
}

} // namespace

std::optional<Account> forProject(const QString &projectFolder)
{
    if (::geteuid() != 0) {
        return std::nullopt;
    }
    struct stat status = {};
    if (::lstat(QFile::encodeName(projectFolder).constData(), &status) == 0 && status.st_uid != 0) {
        if (std::optional<Account> owner = byIdentity(status.st_uid)) {
            return owner;
        }
    }
    if (std::optional<Account> system = byName(systemAccountName)) {
        return system;
    }
    throw KIVError(
        QStringLiteral("PHP sites never run as root: give the project folder %1 to the account that "
                       "should run it, or create KIV's account with “adduser --system --group "
                       "--no-create-home %2”.")
            .arg(projectFolder, systemAccountName));
}

AccountPassage::Grantee grantee(const Account &account)
{
    return {.name = account.name, .uid = account.uid};
}

void letRead(const QString &file)
{
    if (const std::optional<Account> account = forProject(parentPath(file))) {
        AccountPassage::allowReading(file, grantee(*account));
    }
}

} // namespace kiv::ProjectAccount
