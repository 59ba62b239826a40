// The app's entries into runtime changes: guarded against queued downloads, titled in the
// activity log, and carried out by the runtime-change workflow so running sites follow.
#include "app/model/AppModel.h"

#include <QPointer>

#include "core/foundation/CancellationError.h"
#include "core/foundation/ErrorReply.h"
#include "core/foundation/KIVError.h"
#include "core/runtimechanges/RuntimeSiteWorkflow.h"
#include "core/runtimes/RuntimeInstallQueue.h"
#include "core/runtimes/RuntimeManager.h"

namespace kiv {

namespace {

QString described(const RuntimeInstallation &installation)
{
    return title(installation.family) + QLatin1Char(' ') + installation.version;
}

} // namespace

bool AppModel::runtimeOperationInProgress() const
{
    return (!m_didLoad && m_isRefreshing) || m_runtimes->isBusy() || m_runtimeWorkflow->isBusy() ||
           m_runtimeDownloads->pendingCount() > 0;
}

bool AppModel::canQueueRuntimeDownloads() const
{
    // Asked afresh, not from the stored status: a download queued just after the sibling product
    // started would write into its folder.
    return !m_isShuttingDown && !WorkspaceCoexistence::status(m_settings.root.path()).requiresRelaunch;
}

void AppModel::requireNoQueuedDownloads() const
{
    if (m_runtimeDownloads->pendingCount() > 0) {
        throw KIVError(
            QStringLiteral("Wait for the queued runtime downloads to finish, or cancel them first."));
    }
}

QCoro::Task<std::optional<QString>> AppModel::makeRuntimeDefault(RuntimeInstallation installation)
{
    QPointer<AppModel> self(this);
    const QString text = QStringLiteral("Set ") + described(installation) + QStringLiteral(" as default");
    const Operation operation = [this, installation](CancellationToken cancel) {
        return makeDefaultUnlessQueued(installation, std::move(cancel));
    };
    std::exception_ptr failure;
    try {
        co_await runOperation(operation);
    } catch (const CancellationError &) {
        co_return std::nullopt;
    } catch (...) {
        failure = std::current_exception();
    }
    if (!self || m_isShuttingDown) {
        co_return std::nullopt;
    }
    if (!failure) {
        record(text, false);
        co_return std::nullopt;
    }
    const QString message = errorReply(failure).sentence;
    setError(message);
    record(text + QStringLiteral(": ") + message, true);
    co_return message;
}

QCoro::Task<> AppModel::switchExternalRuntimeToKIV(RuntimeInstallation installation,
                                                   RuntimeSources::TransitionTarget target)
{
    const QString text =
        QStringLiteral("Moved ") + title(installation.family) + QStringLiteral(" to KIV management");
    const Operation operation = [this, installation, target](CancellationToken cancel) {
        return switchToKIVUnlessQueued(installation, target, std::move(cancel));
    };
    co_await perform(text, operation);
}

QCoro::Task<> AppModel::uninstallRuntime(RuntimeInstallation installation)
{
    const QString text = QStringLiteral("Uninstalled ") + described(installation);
    const Operation operation = [this, installation](CancellationToken cancel) {
        return uninstallUnlessQueued(installation, std::move(cancel));
    };
    co_await perform(text, operation);
}

QCoro::Task<> AppModel::makeDefaultUnlessQueued(RuntimeInstallation installation, CancellationToken cancel)
{
    requireNoQueuedDownloads();
    co_await m_runtimeWorkflow->makeDefault(std::move(installation), std::move(cancel));
}

QCoro::Task<> AppModel::switchToKIVUnlessQueued(RuntimeInstallation installation,
                                                RuntimeSources::TransitionTarget target,
                                                CancellationToken cancel)
{
    requireNoQueuedDownloads();
    co_await m_runtimeWorkflow->switchToManaged(std::move(installation), std::move(target),
                                                std::move(cancel));
}

QCoro::Task<> AppModel::uninstallUnlessQueued(RuntimeInstallation installation, CancellationToken cancel)
{
    requireNoQueuedDownloads();
    cancel.throwIfCancelled();
    co_await m_runtimeWorkflow->uninstall(std::move(installation));
}

} // namespace kiv
