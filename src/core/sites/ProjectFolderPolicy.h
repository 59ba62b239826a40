#pragma once

#include <QString>

namespace kiv {

/// Which folders may be served as a site or parked. A site's files go to every local user and,
/// through the gateway, to any page the browser opens, so the file system's root, the system's
/// own folders, the home folder itself (with the folders that hold it), the home's dot folders and
/// the folders that hold keys and credentials (`.ssh`, `.gnupg`, `.aws` ... wherever they are)
/// never qualify.
namespace ProjectFolderPolicy {

/// Whether `folder` (canonical, links resolved) may be a project or parked folder for the
/// account whose home folder is `home`. The home is compared as written and as the kernel
/// resolves it, so a home reached through a link (`/home` linked to `/var/home` or another disk)
/// keeps its rules; the account's own folders stay projects wherever the home lives.
bool isAllowed(const QString &folder, const QString &home);

/// Throws KIVError when `isAllowed` refuses `folder`.
void validate(const QString &folder, const QString &home);

} // namespace ProjectFolderPolicy
} // namespace kiv
