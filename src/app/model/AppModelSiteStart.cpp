// The app's half of starting a site: the user's start, the one entry into the site start
// pipeline, the web tools a site needs, the automatic start of the marked sites, and the start of
// a site's project task.
#include <algorithm>

#include <QPointer>

#include "app/model/AppModel.h"
#include "app/model/BackgroundTask.h"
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

QCoro::Task<> AppModel::startSite(Site site)
{
    const QString title = QStringLiteral("Started ") + site.name;
    // Named first: g++ 12 and co_await temporaries, see docs/DEVELOPING.md.
    const Operation start = [this, site](CancellationToken cancel) {
        return startSiteProcess(site, false, cancel);
    };
    co_await perform(title, start);
}

QCoro::Task<std::optional<QString>> AppModel::startProjectTask(Site site, ProjectTaskKind kind, int port)
{
    QPointer<AppModel> self(this);
    const QString title = QStringLiteral("Started %1 for %2").arg(ProjectTaskKinds::title(kind), site.name);
    const Operation start = [this, site, kind, port](CancellationToken cancel) -> QCoro::Task<> {
        return startTaskThroughRouter(site, kind, port, cancel);
    };
    try {
        co_await runOperation(start);
    } catch (const CancellationError &) {
        co_return std::nullopt;
    } catch (...) {
        const QString sentence = errorReply(std::current_exception()).sentence;
        if (self && !m_runner->isShuttingDown()) {
            record(title + QStringLiteral(": ") + sentence, true);
        }
        co_return sentence;
    }
    if (self) {
        record(title, false);
    }
    co_return std::nullopt;
}

QCoro::Task<> AppModel::startTaskThroughRouter(Site site, ProjectTaskKind kind, int port,
                                               CancellationToken cancel)
{
    // The router is made by the first complete refresh, which the operation runner waits for;
    // a refresh that ended early (shut-down, the sibling product) leaves none.
    if (!m_router) {
        throw CancellationError();
    }
    co_await m_router->startTask(std::move(site), kind, port, std::move(cancel));
}

QCoro::Task<> AppModel::startSiteProcess(Site site, bool automatically, CancellationToken cancel)
{
    QPointer<AppModel> self(this);
    if (!m_runner->didLoad()) {
        co_await refresh();
        if (!self) {
            throw CancellationError();
        }
    }
    if (m_routingSuspended) {
        m_routingSuspended = false;
        Q_EMIT changed();
    }
    cancel.throwIfCancelled();
    // Read before any pause: a stop from now on renews it, and the site manager then drops this start.
    const QUuid stopRevision = m_sites->stopRevision(site);
    if (automatically && !m_sites->canStartAutomatically(site)) {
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
    if (m_runner->isShuttingDown()) {
        throw CancellationError();
    }
    const Site *stored = findSite(m_sites->sites(), site.id);
    if (!stored) {
        throw CancellationError();
    }
    const Site current = *stored;
    if (automatically && !m_sites->canStartAutomatically(current)) {
        throw CancellationError();
    }
    SiteStartOptions options;
    options.automatically = automatically;
    options.expectedStopRevision = stopRevision;
    if (current.kind == SiteKind::laravel || current.kind == SiteKind::php) {
        if (const auto php = m_runtimes->resolve(RuntimeFamily::php, current.phpVersion, current.path)) {
            options.phpExecutable = php->executablePath;
        }
    } else if (current.kind == SiteKind::node) {
        if (const auto node = m_runtimes->resolve(RuntimeFamily::node, current.nodeVersion, current.path)) {
            options.nodeExecutable = node->executablePath;
        }
    }
    co_await m_sites->start(current, options, cancel);
}

QCoro::Task<> AppModel::installWebToolsIfNeeded(CancellationToken cancel)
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

void AppModel::scheduleAutomaticSites()
{
    if (!m_automaticSiteStartupReady || m_runner->isShuttingDown()) {
        return;
    }
    m_automaticSiteTask->startIfIdle([this](CancellationToken cancel) { return runAutomaticSites(cancel); });
}

QCoro::Task<> AppModel::runAutomaticSites(CancellationToken cancel)
{
    QPointer<AppModel> self(this);
    const SiteManager::StartFunction start = [this, cancel](Site site) {
        return startAutomaticSite(site, cancel);
    };
    std::map<QUuid, QString> failures;
    try {
        failures = co_await m_sites->startAutomatically(start, cancel);
    } catch (const CancellationError &) {
        co_return;
    } catch (...) {
        if (self && !m_runner->isShuttingDown()) {
            record(QStringLiteral("Automatic startup: ") + errorReply(std::current_exception()).sentence,
                   true);
        }
        co_return;
    }
    if (!self) {
        co_return;
    }
    for (const auto &[id, message] : failures) {
        if (m_runner->isShuttingDown()) {
            break;
        }
        const Site *site = findSite(m_sites->sites(), id);
        const QString name = site ? site->name : QStringLiteral("Site");
        record(QStringLiteral("Automatic startup · %1: %2").arg(name, message), true);
    }
}

QCoro::Task<> AppModel::startAutomaticSite(Site site, CancellationToken cancel)
{
    if (m_runner->isShuttingDown()) {
        throw CancellationError();
    }
    co_await startSiteProcess(std::move(site), true, std::move(cancel));
}

} // namespace kiv
