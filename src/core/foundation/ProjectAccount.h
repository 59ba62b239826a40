#pragma once

#include <sys/types.h>

#include <optional>
#include <vector>

#include <QString>

#include "core/foundation/AccountPassage.h"

namespace kiv::ProjectAccount {

/// The unprivileged system account of KIV's servers (the services' too); the run command creates it.
inline const QString systemAccountName = QStringLiteral("kiv-services");

/// The account that a project's code runs as while KIV runs as root, so that nothing it does on
/// another user's request runs as root: the owner of the project folder, or, for a folder root
/// owns, the system account.
struct Account
{
    QString name;
    uid_t uid = 0;
    gid_t gid = 0;
    std::vector<gid_t> groups; ///< its supplementary groups, its own first
};

/// The account for a project in `projectFolder` when this process is root; nothing otherwise.
/// Throws KIVError naming the fix when the folder belongs to root and the system account is
/// missing.
std::optional<Account> forProject(const QString &projectFolder);

/// The account as access-control entries name it.
AccountPassage::Grantee grantee(const Account &account);

/// As root, lets the account of the project that holds `file` (a private file KIV wrote into
/// it: a generated configuration, the dumps bridge) read it, through an entry naming that
/// account alone; nothing for another user.
void letRead(const QString &file);

} // namespace kiv::ProjectAccount
