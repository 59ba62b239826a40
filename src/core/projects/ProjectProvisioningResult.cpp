#include "core/projects/ProjectProvisioningResult.h"

#include <algorithm>

namespace kiv {

void ProjectProvisioningResult::sortServices()
{
    // QString's ordering compares UTF-16 code units, which is code-point order except between
    // characters beyond the basic plane and the few above the surrogate range; compare by code
    // point so "Cache" < "api" < "web-db" holds for every name.
    std::stable_sort(services.begin(), services.end(),
                     [](const ServiceInstance &left, const ServiceInstance &right) {
                         return left.name.toUcs4() < right.name.toUcs4();
                     });
}

} // namespace kiv
