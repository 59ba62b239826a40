#pragma once

#include <sys/types.h>

#include "core/software/ServiceKind.h"

namespace kiv::ServiceRootRefusal {

/// Throws KIVError with one sentence when `kind`'s server refuses to run as `user`: MariaDB,
/// PostgreSQL and Memcached refuse root, and would otherwise fail with their own log.
void require(ServiceKind kind, uid_t user);

} // namespace kiv::ServiceRootRefusal
