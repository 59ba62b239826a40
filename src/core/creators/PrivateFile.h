#pragma once

#include <QByteArray>
#include <QString>

namespace kiv {

/// Writes files that hold credentials or generated secrets: atomically (a new file beside the
/// target renamed over it), then mode 0600. Throws the file system's error; after a failed mode
/// change the file holds the new content.
void writePrivateFile(const QByteArray &bytes, const QString &path);

} // namespace kiv
