#pragma once

// Timing of a start through KIV paired with the same start done by hand, one right after the
// other, so a change of the machine's speed reaches both sides of every pair.

#include <cstdlib>

#include <chrono>

#include <benchmark/benchmark.h>

namespace kiv::bench {

using Clock = std::chrono::steady_clock;

inline double millisecondsSince(Clock::time_point begin)
{
    return std::chrono::duration<double, std::milli>(Clock::now() - begin).count();
}

/// The one-minute load average, or -1 when the system does not tell.
inline double loadAverage()
{
    double load = 0;
    return getloadavg(&load, 1) == 1 ? load : -1;
}

/// Runs `kivStart` and `handStart` (each returns its milliseconds) once per iteration, KIV first
/// in one pair and second in the next, so neither side always meets the caches (or the cleanup)
/// the other left behind; the iteration's time is KIV's, and the counters give both means, their
/// ratio and the load before and after.
template <typename KIVStart, typename HandStart>
void measurePairs(benchmark::State &state, KIVStart kivStart, HandStart handStart)
{
    double kivTotal = 0;
    double handTotal = 0;
    const double loadBefore = loadAverage();
    bool kivFirst = true;
    for (auto _ : state) {
        double kiv = 0;
        double hand = 0;
        if (kivFirst) {
            kiv = kivStart();
            hand = handStart();
        } else {
            hand = handStart();
            kiv = kivStart();
        }
        kivFirst = !kivFirst;
        state.SetIterationTime(kiv / 1'000);
        kivTotal += kiv;
        handTotal += hand;
    }
    const double pairs = double(state.iterations());
    state.counters["kiv_ms"] = kivTotal / pairs;
    state.counters["by_hand_ms"] = handTotal / pairs;
    state.counters["ratio"] = kivTotal / handTotal;
    state.counters["load_before"] = loadBefore;
    state.counters["load_after"] = loadAverage();
}

} // namespace kiv::bench
