#include "core/services/registry/ServiceRuntimeUpdateRun.h"

namespace kiv {

ServiceRuntimeUpdateRun::ServiceRuntimeUpdateRun(QUuid instance)
    : m_instance(instance)
{
    connect(&m_completion, &RunCompletion::finished, this, &ServiceRuntimeUpdateRun::finished);
}

void ServiceRuntimeUpdateRun::finish(ServiceRuntimeUpdateResult outcome)
{
    if (m_completion.isFinished()) {
        return;
    }
    m_outcome = std::move(outcome);
    m_progress.reset();
    m_requestedRuntime.reset();
    m_completion.finish();
}

QCoro::Task<> ServiceRuntimeUpdateRun::wait()
{
    return m_completion.wait();
}

} // namespace kiv
