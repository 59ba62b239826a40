#pragma once

#include <qcoro/qcorotask.h>

#include "core/creators/SiteCreationRequest.h"
#include "core/foundation/CancellationToken.h"

namespace kiv {

class AppModel;

/// The add-site sheet's road to a new site: the core's creator makes and links it, and the app
/// then selects it, records it, and for WordPress and phpMyAdmin starts and opens it.
namespace SiteCreation {

/// Runs the creation through the model's operation runner. Throws the first failure's KIVError,
/// or CancellationError.
QCoro::Task<> create(AppModel *model, SiteCreationRequest request, CancellationToken cancel);

} // namespace SiteCreation
} // namespace kiv
