// The model's PHP configuration changes and runtime installs: guarded entries into the
// runtime-change workflow, which moves the running sites with them.
#include "app/model/AppModel.h"

#include <chrono>

#include <QPointer>

#include <qcoro/qcorotimer.h>

#include "core/foundation/CancellationError.h"
#include "core/foundation/KIVError.h"
#include "core/runtimechanges/RuntimeSiteWorkflow.h"
#include "core/runtimes/RuntimeInstallQueue.h"
#include "core/runtimes/RuntimeManager.h"

namespace kiv {

namespace {

/// How often a wait for the runtimes or the download queue looks again.
constexpr std::chrono::milliseconds pollInterval(100);

/// Installs the release through the workflow once neither the runtime manager nor the workflow
/// runs an operation, so that a queued install does not fail on their busy check.
QCoro::Task<> installWhenIdle(QPointer<AppModel> model, RuntimeRelease release, CancellationToken cancel)
{
    while (model && (model->runtimes().isBusy() || model->runtimeWorkflow().isBusy())) {
        cancel.throwIfCancelled();
        co_await QCoro::sleepFor(pollInterval);
    }
    if (!model) {
        throw CancellationError();
    }
    cancel.throwIfCancelled();
    co_await model->runtimeWorkflow().install(std::move(release), std::move(cancel));
}

QCoro::Task<> runQueuedInstall(QPointer<AppModel> model, RuntimeRelease release, CancellationToken cancel)
{
    if (!model) {
        throw CancellationError();
    }
    const AppModel::Operation install = [model, release](CancellationToken own) {
        return installWhenIdle(model, release, std::move(own));
    };
    co_await model->runOperation(install, std::move(cancel));
}

/// What the download queue runs for a release. Holds the model weakly: a request that starts
/// after the model is gone ends cancelled.
RuntimeInstallQueue::Operation queuedInstall(AppModel *model)
{
    return [model = QPointer<AppModel>(model)](RuntimeRelease release, CancellationToken cancel) {
        return runQueuedInstall(model, std::move(release), std::move(cancel));
    };
}

} // namespace

QCoro::Task<> AppModel::reconfigureWithoutQueuedDownloads(std::optional<RuntimeInstallation> installation,
                                                          Operation operation, CancellationToken cancel)
{
    requireNoQueuedDownloads();
    if (installation) {
        co_await m_runtimeWorkflow->reconfigure(*installation, std::move(operation), std::move(cancel));
    } else {
        co_await m_runtimeWorkflow->reconfigureDefaults(std::move(operation), std::move(cancel));
    }
}

QCoro::Task<> AppModel::reconfigurePHPRuntime(RuntimeInstallation installation, Operation operation,
                                              CancellationToken cancel)
{
    QPointer<AppModel> self(this);
    const QString title = QStringLiteral("Updated PHP %1 configuration").arg(installation.version);
    const Operation guarded = [this, installation, operation](CancellationToken cancel) {
        return reconfigureWithoutQueuedDownloads(installation, operation, std::move(cancel));
    };
    co_await runOperation(guarded, std::move(cancel));
    if (self) {
        record(title, false);
    }
}

QCoro::Task<> AppModel::reconfigurePHPDefaults(Operation operation)
{
    QPointer<AppModel> self(this);
    const Operation guarded = [this, operation](CancellationToken cancel) {
        return reconfigureWithoutQueuedDownloads(std::nullopt, operation, std::move(cancel));
    };
    co_await runOperation(guarded);
    if (self) {
        record(QStringLiteral("Updated global PHP defaults"), false);
    }
}

void AppModel::installRuntime(const RuntimeRelease &release)
{
    if (!canQueueRuntimeDownloads()) {
        return;
    }
    m_runtimeDownloads->enqueue(release, queuedInstall(this));
}

QCoro::Task<> AppModel::installRuntimeAndWait(RuntimeRelease release, CancellationToken cancel)
{
    if (!canQueueRuntimeDownloads()) {
        // A runtime update refused for the shared folder says why; one refused for the quit is over.
        if (!m_isShuttingDown) {
            throw KIVError(WorkspaceCoexistence::guidance);
        }
        throw CancellationError();
    }
    const std::optional<RuntimeRelease> pending = m_runtimeDownloads->pendingRelease(release);
    if (pending && *pending != release) {
        throw KIVError(QStringLiteral(
            "A different package for this version is already queued. Wait for it to finish, then check for "
            "updates again."));
    }
    m_runtimeDownloads->enqueue(release, queuedInstall(this));
    QPointer<AppModel> self(this);
    try {
        while (self && m_runtimeDownloads->isPending(release)) {
            cancel.throwIfCancelled();
            co_await QCoro::sleepFor(pollInterval);
        }
        if (!self) {
            throw CancellationError();
        }
        cancel.throwIfCancelled();
        const std::optional<RuntimeInstallQueue::Status> status = m_runtimeDownloads->status(release);
        if (status && status->kind == RuntimeInstallQueue::Status::Kind::completed) {
            co_return;
        }
        if (status && status->kind == RuntimeInstallQueue::Status::Kind::failed) {
            throw KIVError(status->failure);
        }
        throw CancellationError();
    } catch (const CancellationError &) {
        // Settled below: a cancelled caller also cancels its download.
    }
    // The caller's cancellation does not cut this wait short: it returns only once the queue has
    // stopped the request and put back what it had changed.
    if (self) {
        m_runtimeDownloads->cancel(release);
    }
    while (self && m_runtimeDownloads->isPending(release)) {
        co_await QCoro::sleepFor(pollInterval);
    }
    throw CancellationError();
}

} // namespace kiv
