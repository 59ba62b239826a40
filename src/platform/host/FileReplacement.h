#pragma once

#include <sys/types.h>

#include <QByteArray>
#include <QString>

namespace kiv::FileReplacement {

/// Writes `bytes` as the file `name` in `folder`, with `mode` set outright (the umask plays no
/// part): a new file is created in the folder itself, synced, and renamed over the name in one
/// step, so a reader sees the old file or the new one, and a link standing at the name is
/// replaced, never followed. The folder itself is not entered through a link either. The
/// temporary name starts with a dot and ends in a random word, so that tools picking up files by
/// their ending never take one left behind by a crash. Throws std::runtime_error with one
/// sentence ("KIV could not write <path>: <reason>.").
void replace(const QString &folder, const QString &name, const QByteArray &bytes, mode_t mode);

} // namespace kiv::FileReplacement
