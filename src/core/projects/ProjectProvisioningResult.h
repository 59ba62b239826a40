#pragma once

#include <optional>
#include <vector>

#include <QString>

#include "core/services/instances/ServiceInstance.h"

namespace kiv {

/// What carrying out a provisioning plan did.
struct ProjectProvisioningResult
{
    /// The instances serving the declared services, by name in code-point order (stable).
    std::vector<ServiceInstance> services;
    /// Where the previous `.env` was copied; none when no copy was made.
    std::optional<QString> environmentBackup;
    /// `.env` was rewritten.
    bool environmentUpdated = false;

    /// Orders `services` by name, keeping the order of equal names.
    void sortServices();
};

} // namespace kiv
