// How the model drives local `.test` routing: a refresh after every change of the running sites
// (debounced), on activation of the window, and a bounded recovery after the gateway died.
#include <chrono>

#include <QPointer>

#include "app/model/AppModel.h"
#include "app/model/BackgroundTask.h"
#include "core/foundation/CancellationError.h"
#include "core/foundation/ErrorReply.h"
#include "core/routing/LocalHelperRegistration.h"
#include "core/sites/SiteManager.h"

namespace kiv {

namespace {

using namespace std::chrono_literals;

constexpr auto routingDebounce = 100ms;
constexpr std::chrono::milliseconds recoveryPauses[] = {1s, 3s, 10s};

} // namespace

QCoro::Task<> AppModel::refreshLocalRouting(CancellationToken cancel)
{
    if (m_settings.hasCustomHome || m_runner->isShuttingDown() || m_routingSuspended ||
        cancel.isCancelled()) {
        co_return;
    }
    QPointer<AppModel> self(this);
    std::vector<Site> sites = m_sites->sites();
    std::set<QUuid> running;
    for (const Site &site : sites) {
        if (m_sites->state(site).isRunning()) {
            running.insert(site.id);
        }
    }
    try {
        if (m_localRouting->isRunning()) {
            co_await m_localRouting->update(std::move(sites), std::move(running), cancel);
        } else if (m_localRouting->systemStatus().helperEnabled) {
            co_await m_localRouting->start(std::move(sites), std::move(running), cancel);
        }
    } catch (const CancellationError &) {
    } catch (...) {
        if (self) {
            record(QStringLiteral("Local domains: ") + errorReply(std::current_exception()).sentence, true);
        }
    }
}

void AppModel::scheduleRoutingRefresh()
{
    if (m_runner->isShuttingDown()) {
        return;
    }
    m_routingTask->replace([this](CancellationToken cancel) { return debouncedRoutingRefresh(cancel); });
}

QCoro::Task<> AppModel::debouncedRoutingRefresh(CancellationToken cancel)
{
    QPointer<AppModel> self(this);
    // A burst of start and stop events within the pause yields one refresh after the last one.
    co_await LocalHelperRegistration::cancellableSleep(cancel)(routingDebounce);
    if (self) {
        co_await refreshLocalRouting(cancel);
    }
}

void AppModel::refreshRoutingWhenActive()
{
    // Coming back to the window is also a moment to notice the sibling product.
    if (m_settings.hasCustomHome || workspaceRequiresRelaunch() || !m_runner->didLoad() ||
        m_runner->isShuttingDown()) {
        return;
    }
    m_activeRoutingTask->startIfIdle(
        [this](CancellationToken cancel) { return routingRefreshWhenActive(cancel); });
}

QCoro::Task<> AppModel::routingRefreshWhenActive(CancellationToken cancel)
{
    QPointer<AppModel> self(this);
    co_await m_localRouting->refreshSystemStatus();
    if (!self || cancel.isCancelled()) {
        co_return;
    }
    co_await refreshLocalRouting(cancel);
}

void AppModel::recoverLocalRouting()
{
    if (m_settings.hasCustomHome || m_runner->isShuttingDown() || m_routingSuspended) {
        return;
    }
    m_routingRecoveryTask->startIfIdle(
        [this](CancellationToken cancel) { return runRoutingRecovery(cancel); });
}

QCoro::Task<> AppModel::runRoutingRecovery(CancellationToken cancel)
{
    QPointer<AppModel> self(this);
    const auto sleep = LocalHelperRegistration::cancellableSleep(cancel);
    for (std::size_t attempt = 0; attempt < std::size(recoveryPauses); ++attempt) {
        co_await sleep(recoveryPauses[attempt]);
        if (!self || m_runner->isShuttingDown() || m_routingSuspended ||
            !m_localRouting->systemStatus().helperEnabled) {
            co_return;
        }
        co_await refreshLocalRouting(cancel);
        if (!self || cancel.isCancelled()) {
            co_return;
        }
        if (m_localRouting->isRunning()) {
            record(QStringLiteral("Recovered local-domain routing"), false);
            co_return;
        }
    }
    record(QStringLiteral("Local-domain routing needs attention. Open Settings → Network to retry."), true);
}

} // namespace kiv
