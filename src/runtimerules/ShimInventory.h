#pragma once

#include <array>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "runtimerules/FrontRuntime.h"
#include "runtimerules/ProjectPins.h"
#include "runtimerules/ShimCopy.h"

namespace kiv::front {

/// The front program's reader of what the app leaves under the data root for the shims: the
/// runtime inventory and the pins of the site registry. The app stays the only writer of both.
struct ShimInventory
{
    std::optional<std::string> composerPath;
    NodeAliases nodeAliases;

    /// For each family (indexed by `Family`) whose installations `load` did not hand over, what
    /// an `InstallationChoice` without a pin picks of them; nothing when it picks none.
    std::array<std::optional<Installation>, 3> unpinnedChoices;

    using Offer = std::function<void(const Installation &)>;
    /// Which families' installations are handed over one by one (indexed by `Family`).
    using Families = std::array<bool, 3>;
    static constexpr Families allFamilies{true, true, true};

    /// Whether the file is there at all. Throws FrontError with the sentence for a terminal when
    /// it is not.
    static void requirePresent(const std::string &root);
    /// Reads `<root>/runtime-inventory.json` (at most 1 MiB), handing each installation of the
    /// `offered` families to `offer` rather than keeping them: the inventory can list thousands.
    /// Of the other families only their `unpinnedChoices` are read. Throws FrontError with the
    /// sentence for a terminal when it is missing or cannot be read. `clock` tells whether the
    /// file is old enough to be copied.
    static ShimInventory load(const std::string &root, const Offer &offer,
                              const Families &offered = allFamilies,
                              const ShimCopy::Clock &clock = ShimCopy::wallClock);
};

/// The pins of the registered site that contains a folder.
struct SitePins
{
    std::string path;
    std::optional<std::string> phpVersion;
    std::optional<std::string> nodeVersion;
};

/// The site of `<root>/sites.json` (at most 8 MiB, streamed) whose folder, links resolved, is
/// `folder` or contains it; of several, the one with the longest stored path. Nothing without a
/// registry or a matching site. Throws FrontError when the registry cannot be read. `clock` tells
/// whether the registry and the folders listed are old enough to be copied.
std::optional<SitePins> matchingSite(const std::string &root, const std::string &folder,
                                     const ShimCopy::Clock &clock = ShimCopy::wallClock);

} // namespace kiv::front
