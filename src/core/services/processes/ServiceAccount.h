#pragma once

#include <sys/types.h>

#include <optional>
#include <vector>

#include <QString>
#include <QStringList>

#include "core/foundation/EnvironmentMap.h"
#include "core/software/ServiceKind.h"

namespace kiv::ServiceAccount {

/// The unprivileged system account that runs every server when KIV itself runs as root, as
/// Debian's own packages run theirs: a server's clients and its commands (a cache's SAVE, a
/// database's file functions) then reach only its own files. The run command creates it.
inline const QString name = QStringLiteral("kiv-services");

struct Identity
{
    QString name;
    uid_t uid = 0;
    gid_t gid = 0;

    friend bool operator==(const Identity &, const Identity &) = default;
};

/// The system's account called `accountName`; nullopt when there is none.
std::optional<Identity> find(const QString &accountName);

/// The account `kind`'s server must run as while KIV runs as `user`: nullopt where it runs as KIV
/// itself (every user but root). Throws KIVError with one sentence naming the fix when the
/// account is needed and `account` is missing.
std::optional<Identity> required(ServiceKind kind, uid_t user, const std::optional<Identity> &account);

/// The same for this process and the system's `name` account.
std::optional<Identity> required(ServiceKind kind);

/// The server's `arguments` when it runs as the account: MariaDB's and MySQL's process ID file goes
/// to the account's `socketFolder`, where it may write. Others' are returned as they are. KIV
/// changes the user itself rather than through a server's own option, so that the server stays
/// tied to KIV's life after the change (the kernel drops that tie when a process changes user).
QStringList serverArguments(ServiceKind kind, QStringList arguments, const QString &socketFolder);

/// The supplementary groups of `account`, its own group first, read before a process is forked
/// so that the child only has to pass them to the kernel.
std::vector<gid_t> groups(const Identity &account);

/// `environment` with the variables naming the user (HOME, USER, LOGNAME, SHELL) set to
/// `account`'s own, as a fresh login of that account would have them.
EnvironmentMap environment(const Identity &account, EnvironmentMap environment);

/// A program to run as another account.
struct Command
{
    QString executable;
    QStringList arguments;
    EnvironmentMap environment;
};

/// `command` run through setpriv as `account`, with its groups and a fresh environment of that
/// account's, to which the command's own variables are added again (all but the ones naming the
/// user). For servers with no option of their own to drop root; the variables appear on the
/// command line of a program that runs for an instant, so none may carry a secret.
Command runAs(const Identity &account, Command command);

} // namespace kiv::ServiceAccount
