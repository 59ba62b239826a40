#pragma once

#include <QString>

#include <qcoro/qcorotask.h>

#include "core/foundation/CancellationToken.h"
#include "core/services/ServiceKind.h"

namespace kiv {

/// Moves the databases of a SQL service to a newer engine release by dump and restore into a new
/// service, leaving the source untouched.
class ServiceMigrationManager final
{
public:
    /// PostgreSQL, MySQL and MariaDB; no other kind can be migrated.
    static bool supports(ServiceKind kind);

    /// The release a database server program reports for "--version" (two or three numbers, any
    /// suffix left out). Throws KIVError when it reports none, the runner's error when it fails.
    static QCoro::Task<QString> release(QString program, CancellationToken cancel = {});

    /// The release in a server's version output, or an empty text.
    static QString releaseIn(const QString &output);
};

} // namespace kiv
