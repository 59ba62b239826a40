#include "core/foundation/StepRunner.h"

namespace kiv {

namespace {

QCoro::Task<> takeDirectly(RunStep step, CancellationToken cancel)
{
    co_await step(std::move(cancel));
}

} // namespace

QCoro::Task<> takeStep(const StepRunner &runner, RunStep step, CancellationToken cancel)
{
    return runner ? runner(std::move(step), std::move(cancel))
                  : takeDirectly(std::move(step), std::move(cancel));
}

} // namespace kiv
