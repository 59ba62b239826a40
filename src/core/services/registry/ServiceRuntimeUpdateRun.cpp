#include "core/services/registry/ServiceRuntimeUpdateRun.h"

#include <qcoro/qcorosignal.h>

namespace kiv {

ServiceRuntimeUpdateRun::ServiceRuntimeUpdateRun(QUuid instance)
    : m_instance(instance)
{}

void ServiceRuntimeUpdateRun::finish(ServiceRuntimeUpdateResult outcome)
{
    if (m_outcome) {
        return;
    }
    m_outcome = std::move(outcome);
    m_progress.reset();
    m_requestedRuntime.reset();
    Q_EMIT finished();
}

QCoro::Task<> ServiceRuntimeUpdateRun::wait()
{
    if (!m_outcome) {
        co_await qCoro(this, &ServiceRuntimeUpdateRun::finished);
    }
}

} // namespace kiv
