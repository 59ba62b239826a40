#include "core/services/registry/ServiceRuntimeUpdateRun.h"

#include "core/foundation/CancellationError.h"
#include "core/foundation/KIVError.h"

namespace kiv {

ServiceRuntimeUpdateRun::ServiceRuntimeUpdateRun(QUuid instance, Update update, CancellationToken cancel)
    : Run(std::move(cancel))
    , m_instance(instance)
    , m_update(std::move(update))
{}

void ServiceRuntimeUpdateRun::setProgress(std::optional<ServiceInstallationProgress> progress)
{
    m_progress = std::move(progress);
    const QString line = m_progress ? m_progress->message : QString();
    if (line != progressText()) {
        setProgressText(line);
    } else {
        reportProgress();
    }
}

QCoro::Task<> ServiceRuntimeUpdateRun::work()
{
    const Update update = m_update;
    m_result = co_await update(*this);
    if (m_result->outcome == ServiceRuntimeUpdateResult::Outcome::cancelled) {
        throw CancellationError();
    }
    if (m_result->outcome == ServiceRuntimeUpdateResult::Outcome::failed) {
        throw KIVError(m_result->message.value_or(QStringLiteral("The update failed.")));
    }
}

void ServiceRuntimeUpdateRun::settle(const RunOutcome &)
{
    m_progress.reset();
    m_requestedRuntime.reset();
}

} // namespace kiv
