#include "app/model/AppRuntimeChanges.h"

#include <chrono>

#include <qcoro/qcorotimer.h>

#include "app/model/OperationRunner.h"
#include "core/foundation/CancellationError.h"
#include "core/foundation/ErrorReply.h"
#include "core/foundation/KIVError.h"
#include "core/foundation/NextSignal.h"
#include "core/foundation/WorkspaceCoexistence.h"
#include "core/runtimechanges/RuntimeSiteWorkflow.h"
#include "core/runtimes/RuntimeInstallQueue.h"
#include "core/runtimes/RuntimeManager.h"

namespace kiv {

namespace {

/// How often a wait for the runtimes or the download queue looks again.
constexpr std::chrono::milliseconds pollInterval(100);

QString described(const RuntimeInstallation &installation)
{
    return title(installation.family) + QLatin1Char(' ') + installation.version;
}

} // namespace

AppRuntimeChanges::AppRuntimeChanges(OperationRunner &runner, QString dataRoot, RuntimeManager &runtimes,
                                     RuntimeSiteWorkflow &siteWorkflow, RuntimeInstallQueue &downloads)
    : m_runner(runner)
    , m_dataRoot(std::move(dataRoot))
    , m_runtimes(runtimes)
    , m_siteWorkflow(siteWorkflow)
    , m_downloads(downloads)
{}

bool AppRuntimeChanges::isOperationInProgress() const
{
    return (!m_runner.didLoad() && m_runner.isRefreshing()) || m_runtimes.isBusy() ||
           m_siteWorkflow.isBusy() || m_downloads.pendingCount() > 0;
}

bool AppRuntimeChanges::canQueueDownloads() const
{
    // Asked afresh, not from the stored status: a download queued just after the sibling product
    // started would write into its folder.
    return !m_runner.isShuttingDown() && !WorkspaceCoexistence::status(m_dataRoot).requiresRelaunch;
}

void AppRuntimeChanges::requireNoQueuedDownloads() const
{
    if (m_downloads.pendingCount() > 0) {
        throw KIVError(
            QStringLiteral("Wait for the queued runtime downloads to finish, or cancel them first."));
    }
}

QCoro::Task<std::optional<QString>> AppRuntimeChanges::makeDefault(RuntimeInstallation installation)
{
    QPointer<AppRuntimeChanges> self(this);
    const QString text = QStringLiteral("Set ") + described(installation) + QStringLiteral(" as default");
    const RunStep operation = [this, installation](CancellationToken cancel) {
        return makeDefaultUnlessQueued(installation, std::move(cancel));
    };
    std::exception_ptr failure;
    try {
        co_await m_runner.runOperation(operation);
    } catch (const CancellationError &) {
        co_return std::nullopt;
    } catch (...) {
        failure = std::current_exception();
    }
    if (!self || m_runner.isShuttingDown()) {
        co_return std::nullopt;
    }
    if (!failure) {
        m_runner.record(text, false);
        co_return std::nullopt;
    }
    const QString message = errorReply(failure).sentence;
    m_runner.setError(message);
    m_runner.record(text + QStringLiteral(": ") + message, true);
    co_return message;
}

QCoro::Task<> AppRuntimeChanges::switchExternalToKIV(RuntimeInstallation installation,
                                                     RuntimeSources::TransitionTarget target)
{
    const QString text =
        QStringLiteral("Moved ") + title(installation.family) + QStringLiteral(" to KIV management");
    const RunStep operation = [this, installation, target](CancellationToken cancel) {
        return switchToKIVUnlessQueued(installation, target, std::move(cancel));
    };
    co_await m_runner.perform(text, operation);
}

QCoro::Task<> AppRuntimeChanges::uninstall(RuntimeInstallation installation)
{
    const QString text = QStringLiteral("Uninstalled ") + described(installation);
    const RunStep operation = [this, installation](CancellationToken cancel) {
        return uninstallUnlessQueued(installation, std::move(cancel));
    };
    co_await m_runner.perform(text, operation);
}

QCoro::Task<> AppRuntimeChanges::makeDefaultUnlessQueued(RuntimeInstallation installation,
                                                         CancellationToken cancel)
{
    requireNoQueuedDownloads();
    co_await m_siteWorkflow.makeDefault(std::move(installation), std::move(cancel));
}

QCoro::Task<> AppRuntimeChanges::switchToKIVUnlessQueued(RuntimeInstallation installation,
                                                         RuntimeSources::TransitionTarget target,
                                                         CancellationToken cancel)
{
    requireNoQueuedDownloads();
    co_await m_siteWorkflow.switchToManaged(std::move(installation), std::move(target), std::move(cancel));
}

QCoro::Task<> AppRuntimeChanges::uninstallUnlessQueued(RuntimeInstallation installation,
                                                       CancellationToken cancel)
{
    requireNoQueuedDownloads();
    cancel.throwIfCancelled();
    co_await m_siteWorkflow.uninstall(std::move(installation));
}

QCoro::Task<>
AppRuntimeChanges::reconfigureWithoutQueuedDownloads(std::optional<RuntimeInstallation> installation,
                                                     RunStep operation, CancellationToken cancel)
{
    requireNoQueuedDownloads();
    if (installation) {
        co_await m_siteWorkflow.reconfigure(*installation, std::move(operation), std::move(cancel));
    } else {
        co_await m_siteWorkflow.reconfigureDefaults(std::move(operation), std::move(cancel));
    }
}

QCoro::Task<> AppRuntimeChanges::reconfigurePHPRuntime(RuntimeInstallation installation, RunStep operation,
                                                       CancellationToken cancel)
{
    QPointer<AppRuntimeChanges> self(this);
    const QString title = QStringLiteral("Updated PHP %1 configuration").arg(installation.version);
    const RunStep guarded = [this, installation, operation](CancellationToken cancel) {
        return reconfigureWithoutQueuedDownloads(installation, operation, std::move(cancel));
    };
    co_await m_runner.runOperation(guarded, std::move(cancel));
    if (self) {
        m_runner.record(title, false);
    }
}

QCoro::Task<> AppRuntimeChanges::reconfigurePHPDefaults(RunStep operation)
{
    QPointer<AppRuntimeChanges> self(this);
    const RunStep guarded = [this, operation](CancellationToken cancel) {
        return reconfigureWithoutQueuedDownloads(std::nullopt, operation, std::move(cancel));
    };
    co_await m_runner.runOperation(guarded);
    if (self) {
        m_runner.record(QStringLiteral("Updated global PHP defaults"), false);
    }
}

QCoro::Task<> AppRuntimeChanges::installWhenIdle(QPointer<AppRuntimeChanges> changes, RuntimeRelease release,
                                                 CancellationToken cancel)
{
    // A queued install must not fail on the runtime manager's or the workflow's busy check.
    while (changes && (changes->m_runtimes.isBusy() || changes->m_siteWorkflow.isBusy())) {
        cancel.throwIfCancelled();
        co_await QCoro::sleepFor(pollInterval);
    }
    if (!changes) {
        throw CancellationError();
    }
    cancel.throwIfCancelled();
    co_await changes->m_siteWorkflow.install(std::move(release), std::move(cancel));
}

QCoro::Task<> AppRuntimeChanges::runQueuedInstall(QPointer<AppRuntimeChanges> changes, RuntimeRelease release,
                                                  CancellationToken cancel)
{
    if (!changes) {
        throw CancellationError();
    }
    const RunStep install = [changes, release](CancellationToken own) {
        return installWhenIdle(changes, release, std::move(own));
    };
    co_await changes->m_runner.runOperation(install, std::move(cancel));
}

void AppRuntimeChanges::enqueue(const RuntimeRelease &release)
{
    // Holds this workflow weakly: a request that starts after it is gone ends cancelled.
    m_downloads.enqueue(release, [changes = QPointer<AppRuntimeChanges>(this)](RuntimeRelease queued,
                                                                               CancellationToken cancel) {
        return runQueuedInstall(changes, std::move(queued), std::move(cancel));
    });
}

void AppRuntimeChanges::install(const RuntimeRelease &release)
{
    if (!canQueueDownloads()) {
        return;
    }
    enqueue(release);
}

QCoro::Task<> AppRuntimeChanges::installAndWait(RuntimeRelease release, CancellationToken cancel)
{
    if (!canQueueDownloads()) {
        // A runtime update refused for the shared folder says why; one refused for the quit is over.
        if (!m_runner.isShuttingDown()) {
            throw KIVError(WorkspaceCoexistence::guidance);
        }
        throw CancellationError();
    }
    const std::optional<RuntimeRelease> pending = m_downloads.pendingRelease(release);
    if (pending && *pending != release) {
        throw KIVError(QStringLiteral(
            "A different package for this version is already queued. Wait for it to finish, then check for "
            "updates again."));
    }
    enqueue(release);
    QPointer<AppRuntimeChanges> self(this);
    try {
        while (self && m_downloads.isPending(release)) {
            cancel.throwIfCancelled();
            co_await QCoro::sleepFor(pollInterval);
        }
        if (!self) {
            throw CancellationError();
        }
        cancel.throwIfCancelled();
        const std::optional<RuntimeInstallQueue::Status> status = m_downloads.status(release);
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
        m_downloads.cancel(release);
    }
    // Every move of a request's status is one of the queue's changes.
    while (self && m_downloads.isPending(release)) {
        co_await NextSignal(&m_downloads, &RuntimeInstallQueue::changed);
    }
    throw CancellationError();
}

QCoro::Task<> AppRuntimeChanges::installOrJoin(RuntimeRelease release, CancellationToken cancel)
{
    const std::optional<RuntimeRelease> pending =
        canQueueDownloads() ? m_downloads.pendingRelease(release) : std::nullopt;
    co_await installAndWait(pending.value_or(std::move(release)), std::move(cancel));
}

} // namespace kiv
