#pragma once

#include <functional>

#include <qcoro/qcorotask.h>

#include "core/foundation/CancellationToken.h"

namespace kiv {

/// One step of a longer run, with the cancellation it is handed.
using RunStep = std::function<QCoro::Task<>(CancellationToken cancel)>;
/// How a run takes its steps: the app hands its operation runner, so that shut-down cancels a
/// step and waits for it; an empty one takes each step as it is.
using StepRunner = std::function<QCoro::Task<>(RunStep step, CancellationToken cancel)>;

/// Takes `step` through `runner`, or directly when there is none.
QCoro::Task<> takeStep(const StepRunner &runner, RunStep step, CancellationToken cancel);

} // namespace kiv
