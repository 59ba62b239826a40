#pragma once

#include <nlohmann/json_fwd.hpp>

#include "controlwire/ControlValue.h"

namespace kiv {

/// The control value tree of a record's own JSON form: a reply carries a record exactly as the
/// record writes itself. Integers become doubles, as on the wire.
front::ControlValue encodeControlValue(const nlohmann::json &json);

} // namespace kiv
