#pragma once

#include <optional>

#include <QString>

#include "core/foundation/OwnedCommandChildren.h"

namespace kiv {

/// The server KIV started for an instance, kept in the instance folder while it runs, so that
/// the next launch after a crash of KIV knows the leftover server as its own: the same process
/// (id and start time) on the same data folder. A process that merely reuses the number is never
/// taken for it.
struct ServiceServerRecord
{
    OwnedCommandChildren::Identity process;
    QString dataFolder;

    friend bool operator==(const ServiceServerRecord &, const ServiceServerRecord &) = default;

    /// "server-process.json" in the instance folder.
    static QString path(const QString &instanceFolder);
    /// Saves `record` whole (owner-only), replacing an earlier one. Throws the platform's error.
    static void write(const QString &instanceFolder, const ServiceServerRecord &record);
    /// The saved record; nothing when there is none or it cannot be read (a damaged record names
    /// no process KIV could safely stop).
    static std::optional<ServiceServerRecord> read(const QString &instanceFolder);
    /// Removes the saved record, when there is one.
    static void remove(const QString &instanceFolder);
};

} // namespace kiv
