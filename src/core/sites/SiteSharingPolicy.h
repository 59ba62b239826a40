#pragma once

#include <optional>

#include <QString>

#include "core/sites/Site.h"

namespace kiv {

/// Which sites must never be published through a tunnel: a site that serves phpMyAdmin stays
/// local. Keeps no state.
namespace SiteSharingPolicy {

/// The sentence that explains why the site may not be shared; none when it may. Never throws.
std::optional<QString> restriction(const Site &site);

} // namespace SiteSharingPolicy
} // namespace kiv
