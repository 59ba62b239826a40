#pragma once

#include <optional>

#include <QString>
#include <QStringList>

#include <qcoro/qcorotask.h>

#include "core/foundation/CancellationToken.h"
#include "core/foundation/DataRoot.h"

namespace kiv::LocalCertificateAuthority {

/// One certificate to issue with the certificate tool (mkcert): for `hosts`, written by the tool
/// to `certificate` and `key` (paths in a staging folder of the caller's).
struct Issue
{
    QString tool;
    QStringList hosts;
    QString certificate;
    QString key;
    double timeout = 120;
};

/// Issues `issue` under KIV's local authority in `<root>/certificates/authority`. The authority
/// is whole or absent: a new one is made by the tool in a staging folder beside it
/// (`.authority-<UUID>`) and renamed into place only once its certificate and key are complete
/// and on disk. One that an earlier version left half made (a missing, empty or cut file; its
/// certificate then was never trusted anywhere) is kept aside as `authority.damaged` and made
/// again; that sentence goes to KIV's log and is the answer. The key stays private to its owner.
/// A full disk fails with KIV's sentence, never the tool's. Throws KIVError, the file system's
/// error or CancellationError.
QCoro::Task<std::optional<QString>> issue(DataRoot root, Issue issue, CancellationToken cancel);

/// Whether the authority in `folder` has a valid certificate and a complete key beside it.
bool isWhole(const QString &folder);

} // namespace kiv::LocalCertificateAuthority
