#include "app/model/AppRouting.h"

#include <chrono>
#include <iterator>
#include <set>

#include <QPointer>

#include "app/model/BackgroundTask.h"
#include "app/model/OperationRunner.h"
#include "core/foundation/CancellationError.h"
#include "core/foundation/ErrorReply.h"
#include "core/routing/LocalHelperRegistration.h"
#include "core/routing/LocalRoutingManager.h"
#include "core/sites/SiteManager.h"

namespace kiv {

namespace {

using namespace std::chrono_literals;

constexpr auto routingDebounce = 100ms;
constexpr std::chrono::milliseconds recoveryPauses[] = {1s, 3s, 10s};

} // namespace

AppRouting::AppRouting(Context context)
    : m_context(std::move(context))
    , m_refreshTask(std::make_unique<BackgroundTask>())
    , m_activeTask(std::make_unique<BackgroundTask>())
    , m_recoveryTask(std::make_unique<BackgroundTask>())
{}

AppRouting::~AppRouting() = default;

QCoro::Task<> AppRouting::refreshLocalRouting(CancellationToken cancel)
{
    if (m_context.hasCustomHome || m_context.runner->isShuttingDown() || m_context.isSuspended() ||
        cancel.isCancelled()) {
        co_return;
    }
    QPointer<AppRouting> self(this);
    SiteManager *siteManager = m_context.sites;
    LocalRoutingManager *routing = m_context.routing;
    std::vector<Site> sites = siteManager->sites();
    std::set<QUuid> running;
    for (const Site &site : sites) {
        if (siteManager->state(site).isRunning()) {
            running.insert(site.id);
        }
    }
    try {
        if (routing->isRunning()) {
            co_await routing->update(std::move(sites), std::move(running), cancel);
        } else if (routing->systemStatus().helperEnabled) {
            co_await routing->start(std::move(sites), std::move(running), cancel);
        }
    } catch (const CancellationError &) {
    } catch (...) {
        if (self) {
            m_context.runner->record(
                QStringLiteral("Local domains: ") + errorReply(std::current_exception()).sentence, true);
        }
    }
}

void AppRouting::scheduleRefresh()
{
    if (m_context.runner->isShuttingDown()) {
        return;
    }
    m_refreshTask->replace([this](CancellationToken cancel) { return debouncedRefresh(cancel); });
}

QCoro::Task<> AppRouting::debouncedRefresh(CancellationToken cancel)
{
    QPointer<AppRouting> self(this);
    // A burst of start and stop events within the pause yields one refresh after the last one.
    co_await LocalHelperRegistration::cancellableSleep(cancel)(routingDebounce);
    if (self) {
        co_await refreshLocalRouting(cancel);
    }
}

void AppRouting::refreshWhenActive()
{
    // Coming back to the window is also a moment to notice the sibling product.
    if (m_context.hasCustomHome || m_context.requiresRelaunch() || !m_context.runner->didLoad() ||
        m_context.runner->isShuttingDown()) {
        return;
    }
    m_activeTask->startIfIdle([this](CancellationToken cancel) { return refreshAfterActivation(cancel); });
}

QCoro::Task<> AppRouting::refreshAfterActivation(CancellationToken cancel)
{
    QPointer<AppRouting> self(this);
    co_await m_context.routing->refreshSystemStatus();
    if (!self || cancel.isCancelled()) {
        co_return;
    }
    co_await refreshLocalRouting(cancel);
}

void AppRouting::recover()
{
    if (m_context.hasCustomHome || m_context.runner->isShuttingDown() || m_context.isSuspended()) {
        return;
    }
    m_recoveryTask->startIfIdle([this](CancellationToken cancel) { return runRecovery(cancel); });
}

QCoro::Task<> AppRouting::runRecovery(CancellationToken cancel)
{
    QPointer<AppRouting> self(this);
    const auto sleep = LocalHelperRegistration::cancellableSleep(cancel);
    for (std::size_t attempt = 0; attempt < std::size(recoveryPauses); ++attempt) {
        co_await sleep(recoveryPauses[attempt]);
        if (!self || m_context.runner->isShuttingDown() || m_context.isSuspended() ||
            !m_context.routing->systemStatus().helperEnabled) {
            co_return;
        }
        co_await refreshLocalRouting(cancel);
        if (!self || cancel.isCancelled()) {
            co_return;
        }
        if (m_context.routing->isRunning()) {
            m_context.runner->record(QStringLiteral("Recovered local-domain routing"), false);
            co_return;
        }
    }
    m_context.runner->record(
        QStringLiteral("Local-domain routing needs attention. Open Settings → Network to retry."), true);
}

std::shared_ptr<LocalRoutingSetupRun> AppRouting::makeSetupRun(LocalRoutingSetupRun::Change change)
{
    return std::make_shared<LocalRoutingSetupRun>(
        LocalRoutingSetupRun::Context{
            .routing = m_context.routing,
            .sites = m_context.sites,
            .requireWebTools = m_context.installWebTools,
            .followSites = [this](CancellationToken cancel) { return refreshLocalRouting(cancel); },
        },
        change);
}

void AppRouting::cancel()
{
    m_refreshTask->cancel();
    m_recoveryTask->cancel();
    m_activeTask->cancel();
}

void AppRouting::cancelRecovery()
{
    m_recoveryTask->cancel();
}

std::vector<BackgroundTask *> AppRouting::tasks() const
{
    return {m_refreshTask.get(), m_recoveryTask.get(), m_activeTask.get()};
}

} // namespace kiv
