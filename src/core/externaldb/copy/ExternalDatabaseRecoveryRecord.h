#pragma once

#include <optional>

#include <QString>

#include "core/foundation/OwnedCommandChildren.h"

namespace kiv {

/// The private copy's server, kept beside its snapshot folder while it runs, so that the next
/// launch after a crash of KIV knows a leftover server as its own: the same process (id and start
/// time), running the recorded program as KIV's user or the service account, on that snapshot's
/// data. It lies in the folder of snapshots, which only KIV's own user may change, never inside
/// the snapshot, which the server's account owns.
struct ExternalDatabaseRecoveryRecord
{
    OwnedCommandChildren::Identity process;
    QString program; ///< the server program's path, links resolved

    friend bool operator==(const ExternalDatabaseRecoveryRecord &,
                           const ExternalDatabaseRecoveryRecord &) = default;

    /// "<snapshot>.server.json" beside the snapshot folder.
    static QString path(const QString &snapshot);
    /// Saves `record` whole (owner-only), replacing an earlier one. Throws the platform's error.
    static void write(const QString &snapshot, const ExternalDatabaseRecoveryRecord &record);
    /// The saved record; nothing when there is none or it cannot be read (a damaged record names
    /// no process KIV could safely stop).
    static std::optional<ExternalDatabaseRecoveryRecord> read(const QString &snapshot);
    /// Removes the saved record, when there is one. Never throws.
    static void remove(const QString &snapshot);
};

} // namespace kiv
