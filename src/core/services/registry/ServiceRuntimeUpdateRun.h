#pragma once

#include <optional>

#include <QObject>
#include <QUuid>

#include <qcoro/qcorotask.h>

#include "core/foundation/CancellationToken.h"
#include "core/foundation/RunCompletion.h"
#include "core/packages/services/PrebuiltServiceInstallation.h"
#include "core/packages/services/ServiceInstallationProgress.h"
#include "core/services/engines/ServiceRuntimeUpdate.h"

namespace kiv {

/// One runtime update of one instance, from its start to its outcome: what its download reports,
/// the newer runtime the start it asks for must move to, its cancellation, and one `finished`
/// signal when it is over. The registry holds one per instance being updated; whoever waits for
/// an update waits for its run.
class ServiceRuntimeUpdateRun final : public QObject
{
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(ServiceRuntimeUpdateRun)

public:
    explicit ServiceRuntimeUpdateRun(QUuid instance);

    const QUuid &instance() const { return m_instance; }
    const CancellationToken &cancellation() const { return m_cancel; }
    void cancel() { m_cancel.cancel(); }

    /// The download's last report; none before the download and once it is over.
    const std::optional<ServiceInstallationProgress> &progress() const { return m_progress; }
    void setProgress(std::optional<ServiceInstallationProgress> progress)
    {
        m_progress = std::move(progress);
    }

    /// The downloaded runtime the start this run asks for upgrades to.
    const std::optional<PrebuiltServiceDownload::InstalledRuntime> &requestedRuntime() const
    {
        return m_requestedRuntime;
    }
    void setRequestedRuntime(std::optional<PrebuiltServiceDownload::InstalledRuntime> runtime)
    {
        m_requestedRuntime = std::move(runtime);
    }

    /// How the run ended; none while it runs.
    const std::optional<ServiceRuntimeUpdateResult> &outcome() const { return m_outcome; }
    /// Records the outcome and sends `finished`; only the first call counts.
    void finish(ServiceRuntimeUpdateResult outcome);
    /// Returns once the run has finished (at once when it has).
    QCoro::Task<> wait();

Q_SIGNALS:
    void finished();

private:
    QUuid m_instance;
    CancellationToken m_cancel;
    std::optional<ServiceInstallationProgress> m_progress;
    std::optional<PrebuiltServiceDownload::InstalledRuntime> m_requestedRuntime;
    std::optional<ServiceRuntimeUpdateResult> m_outcome;
    RunCompletion m_completion;
};

} // namespace kiv
