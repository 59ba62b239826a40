#pragma once

#include <cstddef>

namespace kiv::front {

/// The most bytes of the files the app writes and the terminal commands read. Every reader of
/// such a file, the app's own included, refuses a larger one, and the app refuses to write one,
/// so a file the app wrote is never one its terminal commands cannot read.
namespace SharedFileLimits {

/// `runtime-inventory.json`.
inline constexpr std::size_t runtimeInventory = 1'048'576;
/// A project's manifest, `kiv.json`: the app writes it and both read it (the pin reader only
/// for its runtime pins).
inline constexpr std::size_t projectManifest = 65'536;
/// `sites.json`: some 11,000 sites of the usual size.
inline constexpr std::size_t siteRegistry = 8'388'608;

} // namespace SharedFileLimits
} // namespace kiv::front
