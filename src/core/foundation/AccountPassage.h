#pragma once

#include <sys/types.h>

#include <QString>

namespace kiv::AccountPassage {

/// Another account that a program of KIV's runs as while KIV runs as root (a service's server,
/// a site's PHP workers and gateway), given just what it needs of KIV's own private folders
/// through access-control entries naming that account alone.
struct Grantee
{
    QString name; ///< for the one sentence of a file system without access-control lists
    uid_t uid = 0;
};

/// Lets the account pass through every folder above `path` (search only). Folders it may pass
/// already are left as they are; nothing is listed or read through them.
void allowPassage(const QString &path, const Grantee &account);

/// Lets the account read `file` and pass to it; nobody else gains anything.
void allowReading(const QString &file, const Grantee &account);

/// Lets the account pass through `folder` itself (search only) and through every folder above it.
void allowEntering(const QString &folder, const Grantee &account);

/// Lets the account create, change and remove entries of `folder`, and pass to it.
void allowWriting(const QString &folder, const Grantee &account);

} // namespace kiv::AccountPassage
