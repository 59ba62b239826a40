#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "cli/front/FrontRuntime.h"

namespace kiv::front {

/// A version a project asks for, and the file it came from (none for a site record's pin).
struct Pin
{
    std::string version;
    std::optional<std::string> source;
    friend bool operator==(const Pin &, const Pin &) = default;
};

using NodeAliases = std::map<std::string, std::string>;

/// Finding a project's pin and turning it into one installed runtime. Never substitutes another
/// version: a pin nothing satisfies is an error with a sentence for the user.
namespace ProjectPins {

/// The pin for `directory`: a non-blank `explicitPin` as it is, else the project manifest
/// ("kiv.json", else "marlo.json"; only with `includeManifest`, never for Bun) or the family's pin
/// file in the folder or the nearest parent. Throws FrontError for an unreadable manifest or pin
/// file and for a folder nested too deeply.
std::optional<Pin> find(Family family, const std::string &directory, const std::optional<std::string> &explicitPin,
                        bool includeManifest);

/// The installation `pin` selects, or without a pin the default (else the newest stable) one.
/// Throws FrontError when a pin is malformed or nothing installed satisfies it.
std::optional<Installation> resolve(const std::vector<Installation> &installations, Family family,
                                    const std::optional<Pin> &pin, const NodeAliases &nodeAliases);

/// The installations of `family`, newest first; for equal versions "KIV" first, then by source
/// and executable path.
std::vector<Installation> ordered(const std::vector<Installation> &installations, Family family);

} // namespace ProjectPins
} // namespace kiv::front
