#pragma once

#include <optional>

#include <QString>

#include "core/foundation/AccountPassage.h"
#include "core/foundation/ProjectAccount.h"
#include "core/serving/SiteChildProcess.h"

namespace kiv {

/// The account a site's PHP-FPM pool and gateway run as while KIV runs as root, so that nothing a
/// project's code does on another user's request runs as root: the owner of the project folder,
/// or, for a folder root owns, the unprivileged system account KIV's services run as. Only what
/// the chosen account can read is served.
namespace SiteServerAccount {

struct Account
{
    QString name;
    SiteChildProcess::Account identity;
};

/// The account for a site in `projectFolder` when this process is root; nothing otherwise. Throws
/// KIVError naming the fix when the folder belongs to root and the system account is missing.
std::optional<Account> forProject(const QString &projectFolder);

/// Throws KIVError naming what to change when `account` cannot read and enter `folder`, asked of
/// the kernel as that account.
void requireReadable(const Account &account, const QString &folder);

/// The pool settings that run PHP-FPM's workers as `account` and give it the pool's socket, to
/// be added at the end of the pool's section.
QString poolSettings(const Account &account);

/// The account as the lower layer names it.
AccountPassage::Grantee grantee(const Account &account);

/// Lets `account` reach the start's files: pass into `workspace` (made by
/// PHPFPMConfiguration::workspace, root's, which it stays) and each of `folders`, and read each of
/// `files`, with nothing listed for it on the way.
void shareStart(const QString &workspace, const QStringList &folders, const QStringList &files,
                const Account &account);

/// A new folder `path` of the account's own (0700), for what the gateway keeps while it runs.
QString ownFolder(const QString &path, const Account &account);

} // namespace SiteServerAccount
} // namespace kiv
