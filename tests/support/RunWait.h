#pragma once

#include <chrono>

#include "core/foundation/Run.h"
#include "support/EventWait.h"

namespace kiv::test {

/// Runs `run`, or waits for the run already started, to its end on the event loop and returns its
/// outcome. A run still going at `deadline` (scaled to the machine's load) ends the test program
/// with a failure, as `awaitWithin` does.
inline RunOutcome awaitRun(Run &run, std::chrono::milliseconds deadline = std::chrono::seconds(60))
{
    awaitWithin(run.run(), deadline);
    return *run.outcome();
}

} // namespace kiv::test
