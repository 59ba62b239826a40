#pragma once

#include <QString>
#include <QUuid>

#include "core/services/instances/ServiceInstance.h"

namespace kiv {

/// A checked request to move a stopped SQL service to a newer engine release: shown to the user
/// and handed to the migration. Lives in memory only; every review makes a fresh one.
struct ServiceMigrationReview
{
    QUuid id; ///< names the migration's recovery folder
    ServiceInstance source;
    QString destinationVersion;
    QString destinationName; ///< trimmed
    int destinationPort = 0;
    QString sourceRelease;
    QString destinationRelease;
    QString sourceBinary;      ///< links resolved; read by the migration only
    QString destinationBinary; ///< links resolved; read by the migration only
};

} // namespace kiv
