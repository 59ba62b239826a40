#include "app/model/AppSiteStart.h"

#include <algorithm>

#include <QPointer>

#include "app/model/BackgroundTask.h"
#include "app/model/BannerResolution.h"
#include "app/model/OperationRunner.h"
#include "core/control/ControlRouter.h"
#include "core/foundation/CancellationError.h"
#include "core/foundation/ErrorReply.h"
#include "core/foundation/KIVError.h"
#include "core/foundation/KIVPaths.h"
#include "core/projects/ProjectTaskKind.h"
#include "core/routing/WebTool.h"
#include "core/runtimes/RuntimeManager.h"
#include "core/sites/SiteManager.h"
#include "core/software/RuntimeFamily.h"

namespace kiv {

namespace {

const Site *findSite(const std::vector<Site> &sites, const QUuid &id)
{
    const auto found =
        std::find_if(sites.begin(), sites.end(), [&id](const Site &site) { return site.id == id; });
    return found == sites.end() ? nullptr : &*found;
}

} // namespace

AppSiteStart::AppSiteStart(Context context)
    : m_context(std::move(context))
{}

AppSiteStart::~AppSiteStart() = default;

QCoro::Task<> AppSiteStart::startSite(Site site)
{
    const QString title = QStringLiteral("Started ") + site.name;
    // Named first: g++ 12 and co_await temporaries, see docs/DEVELOPING.md.
    const RunStep start = [this, site](CancellationToken cancel) {
        return startSiteProcess(site, false, cancel);
    };
    co_await m_context.runner->perform(title, start, BannerResolution::siteRuns(*m_context.sites, site.id));
}

QCoro::Task<std::optional<QString>> AppSiteStart::startProjectTask(Site site, ProjectTaskKind kind, int port)
{
    QPointer<AppSiteStart> self(this);
    OperationRunner *runner = m_context.runner;
    const QString title = QStringLiteral("Started %1 for %2").arg(ProjectTaskKinds::title(kind), site.name);
    const RunStep start = [this, site, kind, port](CancellationToken cancel) -> QCoro::Task<> {
        return startTaskThroughRouter(site, kind, port, cancel);
    };
    try {
        co_await runner->runOperation(start);
    } catch (const CancellationError &) {
        co_return std::nullopt;
    } catch (...) {
        const QString sentence = errorReply(std::current_exception()).sentence;
        if (self && !runner->isShuttingDown()) {
            runner->record(title + QStringLiteral(": ") + sentence, true);
        }
        co_return sentence;
    }
    if (self) {
        runner->record(title, false);
    }
    co_return std::nullopt;
}

QCoro::Task<> AppSiteStart::startTaskThroughRouter(Site site, ProjectTaskKind kind, int port,
                                                   CancellationToken cancel)
{
    // The router is made by the first complete refresh, which the operation runner waits for;
    // a refresh that ended early (shut-down, the sibling product) leaves none.
    ControlRouter *router = m_context.router();
    if (!router) {
        throw CancellationError();
    }
    co_await router->startTask(std::move(site), kind, port, std::move(cancel));
}

QCoro::Task<> AppSiteStart::startSiteProcess(Site site, bool automatically, CancellationToken cancel)
{
    QPointer<AppSiteStart> self(this);
    if (!m_context.runner->didLoad()) {
        co_await m_context.refresh();
        if (!self) {
            throw CancellationError();
        }
    }
    m_context.resumeRouting();
    cancel.throwIfCancelled();
    // Read before any pause: a stop from now on renews it, and the site manager then drops this start.
    const QUuid stopRevision = m_context.sites->stopRevision(site);
    if (automatically && !m_context.sites->canStartAutomatically(site)) {
        throw CancellationError();
    }
    if (site.kind == SiteKind::laravel || site.kind == SiteKind::php || site.kind == SiteKind::proxy ||
        site.httpsEnabled) {
        co_await installWebToolsIfNeeded(cancel);
        if (!self) {
            throw CancellationError();
        }
    }
    cancel.throwIfCancelled();
    if (m_context.runner->isShuttingDown()) {
        throw CancellationError();
    }
    const Site *stored = findSite(m_context.sites->sites(), site.id);
    if (!stored) {
        throw CancellationError();
    }
    const Site current = *stored;
    if (automatically && !m_context.sites->canStartAutomatically(current)) {
        throw CancellationError();
    }
    SiteStartOptions options;
    options.automatically = automatically;
    options.expectedStopRevision = stopRevision;
    if (current.kind == SiteKind::laravel || current.kind == SiteKind::php) {
        if (const auto php =
                m_context.runtimes->resolve(RuntimeFamily::php, current.phpVersion, current.path)) {
            options.phpExecutable = php->executablePath;
        }
    } else if (current.kind == SiteKind::node) {
        if (const auto node =
                m_context.runtimes->resolve(RuntimeFamily::node, current.nodeVersion, current.path)) {
            options.nodeExecutable = node->executablePath;
        }
    }
    co_await m_context.sites->start(current, options, cancel);
}

QCoro::Task<> AppSiteStart::installWebToolsIfNeeded(CancellationToken cancel)
{
    // This build carries no pinned download of the tools; the system's packages provide them, and
    // a tool found anywhere is never replaced.
    for (const WebTool tool : {WebTool::caddy, WebTool::mkcert}) {
        cancel.throwIfCancelled();
        const QString name = WebTools::rawValue(tool);
        if (!KIVPaths::executable(name)) {
            throw KIVError(QStringLiteral("KIV needs %1 to serve this site. Install the system package “%1”, "
                                          "then try again.")
                               .arg(name));
        }
    }
    co_return;
}

void AppSiteStart::scheduleAutomaticSites()
{
    if (m_context.runner->isShuttingDown()) {
        return;
    }
    m_context.automaticStarts->startIfIdle(
        [this](CancellationToken cancel) { return runAutomaticSites(cancel); });
}

QCoro::Task<> AppSiteStart::runAutomaticSites(CancellationToken cancel)
{
    QPointer<AppSiteStart> self(this);
    const SiteManager::StartFunction start = [this, cancel](Site site) {
        return startAutomaticSite(site, cancel);
    };
    std::map<QUuid, QString> failures;
    try {
        failures = co_await m_context.sites->startAutomatically(start, cancel);
    } catch (const CancellationError &) {
        co_return;
    } catch (...) {
        if (self && !m_context.runner->isShuttingDown()) {
            m_context.runner->record(
                QStringLiteral("Automatic startup: ") + errorReply(std::current_exception()).sentence, true);
        }
        co_return;
    }
    if (!self) {
        co_return;
    }
    for (const auto &[id, message] : failures) {
        if (m_context.runner->isShuttingDown()) {
            break;
        }
        const Site *site = findSite(m_context.sites->sites(), id);
        const QString name = site ? site->name : QStringLiteral("Site");
        m_context.runner->record(QStringLiteral("Automatic startup · %1: %2").arg(name, message), true);
    }
}

QCoro::Task<> AppSiteStart::startAutomaticSite(Site site, CancellationToken cancel)
{
    if (m_context.runner->isShuttingDown()) {
        throw CancellationError();
    }
    co_await startSiteProcess(std::move(site), true, std::move(cancel));
}

} // namespace kiv
