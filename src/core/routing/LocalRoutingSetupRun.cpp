#include "core/routing/LocalRoutingSetupRun.h"

#include <set>

#include "core/foundation/CancellationError.h"
#include "core/foundation/ErrorReply.h"
#include "core/routing/LocalRoutingManager.h"
#include "core/sites/SiteManager.h"

namespace kiv {

LocalRoutingSetupRun::LocalRoutingSetupRun(Context context, Change change)
    : m_context(std::move(context))
    , m_change(change)
{
    connect(&m_completion, &RunCompletion::finished, this, &LocalRoutingSetupRun::finished);
}

std::vector<LocalRoutingSetupRun::Step> LocalRoutingSetupRun::steps(Change change)
{
    switch (change) {
    case Change::enable:
    case Change::switchOver:
        return {Step::checkingWebTools, Step::registeringHelper, Step::followingSites};
    case Change::repair:
        return {Step::repairingHelper, Step::followingSites};
    case Change::approve:
        return {Step::openingApproval, Step::followingSites};
    case Change::restart:
        return {Step::stoppingGateway, Step::startingGateway};
    case Change::disable:
        return {Step::unregisteringHelper, Step::stoppingGateway};
    case Change::checkAgain:
        return {Step::readingStatus, Step::followingSites};
    }
    return {};
}

QCoro::Task<> LocalRoutingSetupRun::run(CancellationToken cancel)
{
    if (m_completion.isFinished() || m_step) {
        co_return;
    }
    // The caller's cancellation (the app shutting down) is the run's too.
    const CancellationToken own = m_cancel;
    const CancellationToken::Registration forward = cancel.onCancel([own] { own.cancel(); });
    Outcome outcome;
    try {
        for (const Step step : steps(m_change)) {
            m_cancel.throwIfCancelled();
            setStep(step);
            co_await perform(step, m_cancel);
        }
    } catch (const CancellationError &) {
        outcome.cancelled = true;
    } catch (...) {
        outcome.failure = errorReply(std::current_exception()).sentence;
    }
    finish(std::move(outcome));
}

QCoro::Task<> LocalRoutingSetupRun::perform(Step step, CancellationToken cancel)
{
    LocalRoutingManager *routing = m_context.routing;
    switch (step) {
    case Step::checkingWebTools:
        co_await m_context.requireWebTools(cancel);
        co_return;
    case Step::registeringHelper:
        co_await routing->registerHelper(m_change == Change::switchOver, cancel);
        co_return;
    case Step::repairingHelper:
        co_await routing->repairHelper(cancel);
        co_return;
    case Step::openingApproval:
        co_await routing->openApprovalSettings(cancel);
        co_return;
    case Step::unregisteringHelper:
        co_await routing->unregisterHelper(cancel);
        co_return;
    case Step::stoppingGateway:
        co_await routing->stop();
        co_return;
    case Step::startingGateway: {
        std::vector<Site> sites = m_context.sites->sites();
        std::set<QUuid> running;
        for (const Site &site : sites) {
            if (m_context.sites->state(site).isRunning()) {
                running.insert(site.id);
            }
        }
        co_await routing->start(std::move(sites), std::move(running), cancel);
        co_return;
    }
    case Step::readingStatus:
        co_await routing->refreshSystemStatus();
        co_return;
    case Step::followingSites:
        co_await m_context.followSites(cancel);
        co_return;
    }
}

void LocalRoutingSetupRun::setStep(std::optional<Step> step)
{
    if (m_step == step) {
        return;
    }
    m_step = step;
    Q_EMIT stepChanged();
}

void LocalRoutingSetupRun::finish(Outcome outcome)
{
    if (m_completion.isFinished()) {
        return;
    }
    m_outcome = std::move(outcome);
    setStep(std::nullopt);
    m_completion.finish();
}

QCoro::Task<> LocalRoutingSetupRun::wait()
{
    return m_completion.wait();
}

} // namespace kiv
