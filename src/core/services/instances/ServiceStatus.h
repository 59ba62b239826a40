#pragma once

#include <optional>

#include <QString>

namespace kiv {

/// The live state of one instance; kept in memory only.
struct ServiceStatus
{
    enum class Phase
    {
        stopped,
        starting,
        running,
        failed,
    };

    Phase phase = Phase::stopped;
    QString message; ///< only for `failed`

    static ServiceStatus stopped() { return {}; }
    static ServiceStatus starting() { return {Phase::starting, {}}; }
    static ServiceStatus running() { return {Phase::running, {}}; }
    static ServiceStatus failed(QString message) { return {Phase::failed, std::move(message)}; }

    /// "Stopped", "Starting", "Running", "Needs attention".
    QString title() const;
    /// The message of a failed status.
    std::optional<QString> error() const;
    bool isRunning() const { return phase == Phase::running; }

    friend bool operator==(const ServiceStatus &, const ServiceStatus &) = default;
};

} // namespace kiv
