#include "core/routing/LocalRoutingSetupRun.h"

#include <set>

#include "core/routing/LocalRoutingManager.h"
#include "core/sites/SiteManager.h"

namespace kiv {

LocalRoutingSetupRun::LocalRoutingSetupRun(Context context, Change change, CancellationToken cancel)
    : Run(std::move(cancel))
    , m_context(std::move(context))
    , m_change(change)
{}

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

QString LocalRoutingSetupRun::text(Step step)
{
    switch (step) {
    case Step::checkingWebTools:
        return QStringLiteral("Checking the web tools…");
    case Step::registeringHelper:
        return QStringLiteral("Setting up the routing helper…");
    case Step::repairingHelper:
        return QStringLiteral("Repairing the routing helper…");
    case Step::openingApproval:
        return QStringLiteral("Opening the approval…");
    case Step::unregisteringHelper:
        return QStringLiteral("Removing the routing helper…");
    case Step::stoppingGateway:
        return QStringLiteral("Stopping the gateway…");
    case Step::startingGateway:
        return QStringLiteral("Starting the gateway…");
    case Step::readingStatus:
        return QStringLiteral("Checking local routing…");
    case Step::followingSites:
        return QStringLiteral("Routing the running sites…");
    }
    return {};
}

QCoro::Task<> LocalRoutingSetupRun::work()
{
    for (const Step step : steps(m_change)) {
        cancellation().throwIfCancelled();
        m_step = step;
        setProgressText(text(step));
        co_await perform(step, cancellation());
    }
}

void LocalRoutingSetupRun::settle(const RunOutcome &)
{
    m_step.reset();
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

} // namespace kiv
