#pragma once

#include <functional>
#include <memory>
#include <optional>

#include <QUuid>

#include <qcoro/qcorotask.h>

#include "core/foundation/CancellationToken.h"
#include "core/foundation/Run.h"
#include "core/packages/services/PrebuiltServiceInstallation.h"
#include "core/packages/services/ServiceInstallationProgress.h"
#include "core/services/engines/ServiceRuntimeUpdate.h"

namespace kiv {

/// One runtime update of one instance, from its start to its outcome: a run whose progress line is
/// its download's report, with the newer runtime the start it asks for must move to and the
/// update's result. The registry holds one per instance being updated; whoever waits for an
/// update waits for its run.
class ServiceRuntimeUpdateRun final : public Run, public std::enable_shared_from_this<ServiceRuntimeUpdateRun>
{
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(ServiceRuntimeUpdateRun)

public:
    /// The update itself, which settles its own failures into its result. It is handed the run
    /// it belongs to, held in a shared pointer.
    using Update = std::function<QCoro::Task<ServiceRuntimeUpdateResult>(ServiceRuntimeUpdateRun &run)>;

    ServiceRuntimeUpdateRun(QUuid instance, Update update, CancellationToken cancel = {});

    const QUuid &instance() const { return m_instance; }

    /// The download's last report; none before the download and once it is over.
    const std::optional<ServiceInstallationProgress> &progress() const { return m_progress; }
    void setProgress(std::optional<ServiceInstallationProgress> progress);

    /// The downloaded runtime the start this run asks for upgrades to.
    const std::optional<PrebuiltServiceDownload::InstalledRuntime> &requestedRuntime() const
    {
        return m_requestedRuntime;
    }
    void setRequestedRuntime(std::optional<PrebuiltServiceDownload::InstalledRuntime> runtime)
    {
        m_requestedRuntime = std::move(runtime);
    }

    /// The update's result; none while it runs. A failed one is the run's failure too, with the
    /// result's message, and a cancelled one its cancellation.
    const std::optional<ServiceRuntimeUpdateResult> &result() const { return m_result; }

private:
    QCoro::Task<> work() override;
    void settle(const RunOutcome &outcome) override;

    QUuid m_instance;
    Update m_update;
    std::optional<ServiceInstallationProgress> m_progress;
    std::optional<PrebuiltServiceDownload::InstalledRuntime> m_requestedRuntime;
    std::optional<ServiceRuntimeUpdateResult> m_result;
};

} // namespace kiv
