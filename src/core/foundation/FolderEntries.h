#pragma once

#include <QString>
#include <QStringList>

namespace kiv {

/// The names in `folder`, hidden ones included, "." and ".." left out, in the order the file
/// system gives them; at most `limit` names when a limit is given. Links are listed, not
/// followed. Throws the platform's error when the folder cannot be listed.
QStringList folderEntryNames(const QString &folder, qsizetype limit = -1);

/// The same for the folder open at `descriptor` (which stays open), so the listing names the
/// very folder that was opened. Names beginning with "." are skipped when `skipHidden` is set
/// and then count toward no limit. Errors name `folder`.
QStringList folderEntryNames(int descriptor, const QString &folder, qsizetype limit, bool skipHidden);
/// True when anything is at `path`: a file, a folder, or a link (not followed, so a dangling
/// link counts too).
bool entryExists(const QString &path);

} // namespace kiv
