#pragma once

#include "app/views/sites/SitesContext.h"

namespace kiv {

class AppModel;

/// The runner, view state, managers and workflows of `model` that the sites pages are handed.
SitesContext sitesContextOf(AppModel &model);

} // namespace kiv
