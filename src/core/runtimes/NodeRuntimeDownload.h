#pragma once

#include <QByteArrayView>
#include <QString>

#include <qcoro/qcorotask.h>

#include "core/foundation/CancellationToken.h"
#include "core/foundation/DataRoot.h"
#include "core/runtimes/RuntimeDownloadSources.h"

namespace kiv {

/// Installs an official Node.js release as "<root>/runtimes/node/v<version>". No state.
namespace NodeRuntimeDownload {

/// The expected SHA-256 of `archiveName` in a "SHASUMS256.txt" list. Throws KIVError "No
/// official checksum was available for this Mac’s Node.js download." when the list names no
/// 64-character digest for it.
QString expectedDigest(QByteArrayView checksumList, const QString &archiveName);

/// Fetches the release's checksum list, downloads its archive (size-capped) into a private
/// staging folder ".download-<UUID>" beside the installs, checks its SHA-256 against the list,
/// unpacks it through the safe extraction, test-runs its node and renames its single top folder
/// into place without ever replacing anything. The staging folder is removed on every way out.
/// Something already at the destination counts only when it is a folder whose node reports this
/// version; anything else is refused. Throws KIVError, the transfer's and the platform's errors,
/// and CancellationError.
QCoro::Task<> install(QString version, DataRoot root, RuntimeDownloadSources sources,
                      CancellationToken cancel);

/// Removes what an install that was killed left behind: the ".download-*" folders of the
/// Node.js installs. Failures are ignored; nothing else is touched.
void sweepLeftovers(const DataRoot &root);

} // namespace NodeRuntimeDownload
} // namespace kiv
