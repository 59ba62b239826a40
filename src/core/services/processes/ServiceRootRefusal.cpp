#include "core/services/processes/ServiceRootRefusal.h"

#include "core/foundation/KIVError.h"

namespace kiv::ServiceRootRefusal {

namespace {

bool refusesRoot(ServiceKind kind)
{
    switch (kind) {
    case ServiceKind::mariaDB:
    case ServiceKind::postgresql:
    case ServiceKind::memcached:
        return true;
    default:
        return false;
    }
}

} // namespace

void require(ServiceKind kind, uid_t user)
{
    if (user == 0 && refusesRoot(kind)) {
        throw KIVError(title(kind) +
                       QStringLiteral(" refuses to run as root, so start KIV as an ordinary user."));
    }
}

} // namespace kiv::ServiceRootRefusal
