#pragma once

#include <qcoro/qcorotask.h>

#include "app/views/sites/SitesContext.h"
#include "core/creators/SiteCreationRequest.h"
#include "core/foundation/CancellationToken.h"

namespace kiv {

/// The add-site sheet's road to a new site: a creation run of the core makes and links it, and
/// the app then selects it, records it, and opens the WordPress or phpMyAdmin site it started.
namespace SiteCreation {

/// Runs the creation through the operation runner. Throws the run's failure: its KIVError, or
/// CancellationError.
QCoro::Task<> create(SitesContext context, SiteCreationRequest request, CancellationToken cancel);

} // namespace SiteCreation
} // namespace kiv
