#pragma once

#include <chrono>
#include <functional>

namespace kiv::test {

/// Runs the event loop until `condition` holds or `deadline` has passed; returns whether it held.
/// The condition is checked every 10 ms while events are handled.
bool waitUntil(const std::function<bool()> &condition,
               std::chrono::milliseconds deadline = std::chrono::seconds(10));

} // namespace kiv::test
