#pragma once

#include <QString>

#include <qcoro/qcorotask.h>

#include "core/foundation/CancellationToken.h"

namespace kiv {

/// The release a MySQL, MariaDB or PostgreSQL server program reports: a copy, an import and a
/// version migration compare the releases of the servers they move databases between.
namespace DatabaseServerRelease {

/// The release `program` reports for "--version" (two or three numbers, any suffix left out).
/// Throws KIVError when it reports none, the runner's error when it fails.
QCoro::Task<QString> of(QString program, CancellationToken cancel = {});

/// The release in a server's version output, or an empty text.
QString in(const QString &output);

} // namespace DatabaseServerRelease
} // namespace kiv
