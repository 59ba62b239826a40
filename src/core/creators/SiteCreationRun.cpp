#include "core/creators/SiteCreationRun.h"

#include "core/sites/SiteManager.h"

namespace kiv {

SiteCreationRun::SiteCreationRun(Context context, SiteCreationRequest request)
    : m_context(std::move(context))
    , m_request(std::move(request))
{}

QCoro::Task<> SiteCreationRun::work()
{
    cancellation().throwIfCancelled();
    if (m_request.kind == SiteCreationKind::proxy) {
        QCoro::Task<Site> linking = SiteCreator::linkProxy(*m_context.creator.sites, m_request);
        m_site = co_await std::move(linking);
        Q_EMIT created();
        co_return;
    }
    SiteCreator creator(m_context.creator);
    setStep(Step::making);
    m_project = co_await creator.makeProject(m_request, cancellation());
    cancellation().throwIfCancelled();
    QCoro::Task<SiteCreator::Linked> linking = creator.link(m_request, *m_project);
    const SiteCreator::Linked linked = co_await std::move(linking);
    m_site = linked.linked;
    if (linked.pinned != linked.linked) {
        setStep(Step::savingPins);
        co_await savePins(&creator, linked);
        m_site = creator.stored(linked.pinned);
    }
    if (m_project->wordPress) {
        creator.bindWordPressDatabase(*m_site, *m_project->wordPress);
    }
    Q_EMIT created();
    // What a creator installs for the browser is opened at once: its administration or its sign-in.
    if (m_project->wordPress) {
        co_await startToOpen(&creator, QStringLiteral("wp-admin/"));
    } else if (m_project->phpMyAdmin) {
        co_await startToOpen(&creator, QString());
    }
}

QCoro::Task<> SiteCreationRun::savePins(SiteCreator *creator, SiteCreator::Linked linked)
{
    // Sites in the projects folder start on their own as soon as they are linked, so a site
    // already on its way up takes the pins the way every settings change of a running site does.
    SiteManager &sites = *m_context.creator.sites;
    co_await creator->settleStart(linked.linked, cancellation());
    if (!sites.state(linked.linked).isRunning()) {
        co_await sites.updateInBackground(linked.pinned);
        co_return;
    }
    const auto reconfigure = m_context.reconfigure;
    co_await reconfigure(linked.pinned, linked.linked);
}

QCoro::Task<> SiteCreationRun::startToOpen(SiteCreator *creator, QString path)
{
    setStep(Step::starting);
    const Site site = *m_site;
    co_await creator->settleStart(site, cancellation());
    const auto start = m_context.start;
    co_await start(site);
    if (m_context.creator.sites->state(site).isRunning()) {
        m_openPath = path;
    }
}

void SiteCreationRun::setStep(Step step)
{
    if (m_step == step) {
        return;
    }
    m_step = step;
    switch (step) {
    case Step::waiting:
        setProgressText({});
        return;
    case Step::making:
        setProgressText(QStringLiteral("Creating ") + m_request.name + QStringLiteral("…"));
        return;
    case Step::savingPins:
        setProgressText(QStringLiteral("Saving the runtime versions…"));
        return;
    case Step::starting:
        setProgressText(QStringLiteral("Starting ") + m_request.name + QStringLiteral("…"));
        return;
    }
}

} // namespace kiv
