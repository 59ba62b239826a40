#pragma once

#include <cstdint>
#include <optional>

#include <QString>
#include <QStringList>
#include <QUuid>

#include "core/externaldb/connections/ExternalDatabaseConnection.h"
#include "core/externaldb/copy/ExternalDatabaseCopyMetadata.h"

namespace kiv {

/// The reviewed plan of one copy of databases into a new managed service: what the app shows
/// before the user confirms, and what the copy run carries out and checks the source against.
/// Only the review makes one; it is never written to disk.
struct ExternalDatabaseCopyReview
{
    QUuid id; ///< names the copy's recovery folder
    /// The reviewed connection, its `versionHint` replaced by `destinationVersion`.
    ExternalDatabaseConnection sourceConnection;
    QString sourceVersion;
    QString destinationVersion; ///< the version line the destination runtime must match
    QString destinationName;
    int destinationPort = 0;
    int preferredPort = 0; ///< the port asked for; differs from `destinationPort` when it was taken
    bool preservesSourcePort = false;
    bool preserveExistingConnections = false;
    QStringList databases; ///< validated and sorted
    std::int64_t estimatedBytes = 0;
    QStringList warnings;
    QString accountPolicy;
    bool requiresPausedWriters = true;

    // Read only inside the copy: what the source looked like at review time.
    QString identity;
    ExternalDatabaseCopyMetadata sourceMetadata;
    std::optional<QString> accountFingerprint;
};

} // namespace kiv
