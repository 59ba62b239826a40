#pragma once

#include <QString>

#include "core/services/ServiceKind.h"

namespace kiv {

/// Which engine versions an instance may ask for.
namespace ServiceRuntimeUpdatePolicy {

/// True for a built-in choice of the kind ("Default" included), for MinIO a release identifier
/// that is its own release line, for PostgreSQL and Mailpit a major number of one to three digits,
/// and for every other kind a "major.minor" line of one to three digits each.
bool validSelection(const QString &version, ServiceKind kind);

} // namespace ServiceRuntimeUpdatePolicy
} // namespace kiv
