#include "core/services/processes/ServiceAccount.h"

#include <grp.h>
#include <pwd.h>
#include <unistd.h>

#include <vector>

#include <QFile>

#include "core/foundation/KIVError.h"

namespace kiv::ServiceAccount {

using namespace Qt::StringLiterals;

std::optional<Identity> find(const QString &accountName)
{
    const QByteArray encoded = accountName.toUtf8();
    long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16'384);
    passwd entry{};
    passwd *found = nullptr;
    if (::getpwnam_r(encoded.constData(), &entry, buffer.data(), buffer.size(), &found) != 0 || !found) {
        return std::nullopt;
    }
    return Identity{.name = accountName, .uid = found->pw_uid, .gid = found->pw_gid};
}

std::optional<Identity> required(ServiceKind kind, uid_t user, const std::optional<Identity> &account)
{
    if (user != 0) {
        return std::nullopt;
    }
    if (!account || account->uid == 0) {
        throw KIVError(title(kind) +
                       u" never runs as root, so start KIV as an ordinary user or create "
                       u"its account with “adduser --system --group --no-create-home "_s +
                       name + u"”."_s);
    }
    return account;
}

std::optional<Identity> required(ServiceKind kind)
{
    const uid_t user = ::geteuid();
    if (user != 0) {
        return std::nullopt;
    }
    return required(kind, user, find(name));
}

QStringList serverArguments(ServiceKind kind, QStringList arguments, const QString &socketFolder)
{
    if (kind == ServiceKind::mysql || kind == ServiceKind::mariaDB) {
        // KIV's instance folder is closed to the account.
        for (QString &argument : arguments) {
            if (argument.startsWith(u"--pid-file="_s)) {
                argument = u"--pid-file="_s + socketFolder + u"/server.pid"_s;
            }
        }
    }
    return arguments;
}

std::vector<gid_t> groups(const Identity &account)
{
    const QByteArray encoded = account.name.toUtf8();
    std::vector<gid_t> found(32);
    for (;;) {
        int count = static_cast<int>(found.size());
        if (::getgrouplist(encoded.constData(), account.gid, found.data(), &count) >= 0) {
            found.resize(static_cast<std::size_t>(count));
            return found;
        }
        if (count <= static_cast<int>(found.size())) {
            return {account.gid};
        }
        found.resize(static_cast<std::size_t>(count));
    }
}

EnvironmentMap environment(const Identity &account, EnvironmentMap environment)
{
    const QByteArray encoded = account.name.toUtf8();
    long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16'384);
    passwd entry{};
    passwd *found = nullptr;
    const bool known =
        ::getpwnam_r(encoded.constData(), &entry, buffer.data(), buffer.size(), &found) == 0 && found;
    environment[u"USER"_s] = account.name;
    environment[u"LOGNAME"_s] = account.name;
    environment[u"HOME"_s] = known ? QFile::decodeName(found->pw_dir) : u"/"_s;
    environment[u"SHELL"_s] =
        known && found->pw_shell[0] != 0 ? QFile::decodeName(found->pw_shell) : u"/bin/sh"_s;
    return environment;
}

Command runAs(const Identity &account, Command command)
{
    QStringList arguments = {u"--reuid="_s + QString::number(account.uid),
                             u"--regid="_s + QString::number(account.gid),
                             u"--init-groups"_s,
                             u"--reset-env"_s,
                             u"--"_s,
                             u"/usr/bin/env"_s};
    for (const auto &[variable, value] : command.environment) {
        static const QStringList identity = {u"HOME"_s, u"USER"_s, u"LOGNAME"_s, u"SHELL"_s};
        if (!identity.contains(variable)) {
            arguments << variable + u'=' + value;
        }
    }
    arguments << command.executable << command.arguments;
    return {.executable = u"/usr/bin/setpriv"_s, .arguments = arguments, .environment = command.environment};
}

} // namespace kiv::ServiceAccount
