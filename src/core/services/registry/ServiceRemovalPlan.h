#pragma once

#include <cstdint>

#include <QString>

#include "core/services/instances/ServiceInstance.h"

namespace kiv {

/// What moving a stopped instance's folder to the Trash will take away, as the user reviewed it.
/// `fileNumber` lets the move tell that the reviewed folder is still the same folder.
struct ServiceRemovalPlan
{
    ServiceInstance instance;
    QString directory;
    std::uint64_t approximateBytes = 0;
    std::int64_t fileCount = 0;
    bool countWasLimited = false;
    std::uint64_t fileNumber = 0;

    const QUuid &id() const { return instance.id; }

    friend bool operator==(const ServiceRemovalPlan &, const ServiceRemovalPlan &) = default;
};

} // namespace kiv
