#include "core/services/instances/ServiceStatus.h"

namespace kiv {

QString ServiceStatus::title() const
{
    switch (phase) {
    case Phase::stopped:
        return QStringLiteral("Stopped");
    case Phase::starting:
        return QStringLiteral("Starting");
    case Phase::running:
        return QStringLiteral("Running");
    case Phase::failed:
        break;
    }
    return QStringLiteral("Needs attention");
}

std::optional<QString> ServiceStatus::error() const
{
    if (phase != Phase::failed) {
        return std::nullopt;
    }
    return message;
}

} // namespace kiv
