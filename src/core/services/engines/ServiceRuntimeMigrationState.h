#pragma once

#include <QString>

namespace kiv {

/// The published state of a runtime upgrade of one instance; kept in memory only.
struct ServiceRuntimeMigrationState
{
    enum class Phase
    {
        preparing,
        failedUsingExisting,
        failed,
        complete,
    };

    Phase phase = Phase::complete;
    QString text; ///< the progress text while preparing, else the failure message

    static ServiceRuntimeMigrationState preparing(QString text)
    {
        return {Phase::preparing, std::move(text)};
    }
    static ServiceRuntimeMigrationState failedUsingExisting(QString message)
    {
        return {Phase::failedUsingExisting, std::move(message)};
    }
    static ServiceRuntimeMigrationState failed(QString message)
    {
        return {Phase::failed, std::move(message)};
    }
    static ServiceRuntimeMigrationState complete() { return {}; }

    bool isPreparing() const { return phase == Phase::preparing; }
    /// An upgrade step is running.
    bool isActive() const { return phase == Phase::preparing; }
    /// The user may ask for the upgrade to be tried again.
    bool canRetry() const { return phase == Phase::failedUsingExisting || phase == Phase::failed; }
    /// What the pages show for the state.
    QString message() const
    {
        return phase == Phase::complete ? QStringLiteral("Using KIV’s standalone runtime") : text;
    }

    friend bool operator==(const ServiceRuntimeMigrationState &,
                           const ServiceRuntimeMigrationState &) = default;
};

} // namespace kiv
