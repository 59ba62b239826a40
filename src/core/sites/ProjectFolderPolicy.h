#pragma once

#include <QString>

namespace kiv {

/// Which folders may be served as a site or parked. A site's files go to every local user and,
/// through the gateway, to any page the browser opens, so the file system's root, the system's
/// own folders, the home folder itself (with the folders that hold it), the home's dot folders and
/// the folders that hold keys and credentials (`.ssh`, `.gnupg`, `.aws` ... wherever they are)
/// never qualify.
namespace ProjectFolderPolicy {

/// What the folder is to be: a project, served, or a parked folder, whose folders are projects.
enum class Use
{
    project,
    parkedFolder,
};

/// Whether `folder` may be a project or parked folder for the account whose home folder is `home`.
/// `folder` is an absolute path as it was given: its links and ".." are left for the kernel,
/// which resolves it here. A dot folder of the home and a store of keys are refused by name in
/// the folder as written (cleaned), in every link met while resolving it and in where it leads,
/// so `~/.ssh` linked into a dotfiles folder stays `~/.ssh`. The home, the folders that hold it,
/// its dot folders and the system's trees are recognised by their device and inode as well as by
/// their paths, in the resolved folder and each folder above it up to "/", so a bind mount's other
/// path keeps their rules. A project folder holding where a link among the home's dot entries or
/// inside its stores of keys leads (a dotfiles repository holding `~/.ssh`'s target) is refused
/// as the home is; a parked folder, which holds projects each judged alone, may hold one. Through the mount
/// table the home is known at each path a bind mount shows it, and a folder that is, or holds, a system
/// folder or a dot folder of the home mounted there is refused, inside the home too. `home` is
/// taken as the kernel resolves it (a home reached through a link keeps its rules); the
/// account's own folders stay projects wherever the home lives.
bool isAllowed(const QString &folder, const QString &home, Use use = Use::project);

/// Throws KIVError when `isAllowed` refuses `folder`.
void validate(const QString &folder, const QString &home, Use use = Use::project);

} // namespace ProjectFolderPolicy
} // namespace kiv
