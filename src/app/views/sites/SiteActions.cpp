#include "app/views/sites/SiteActions.h"

#include <QDesktopServices>
#include <QFileInfo>
#include <QWidget>

#include "app/model/AppProjects.h"
#include "app/model/AppSiteStart.h"
#include "app/model/AppViewState.h"
#include "app/model/BannerResolution.h"
#include "app/model/OperationRunner.h"
#include "app/support/FileDialogs.h"
#include "core/foundation/KIVPaths.h"
#include "core/routing/LocalRoutingManager.h"
#include "core/sites/SiteManager.h"

namespace kiv {

namespace {

// Coroutines with their inputs as parameters: the operations below hand the runner plain
// lambdas that only call these, so no closure has to outlive its call.

QCoro::Task<> stopAndWait(SiteManager *sites, Site site)
{
    sites->stop(site, true);
    co_await SiteManager::waitForProcessCleanup();
}

QCoro::Task<> stopAndStart(SiteManager *sites, AppSiteStart *siteStart, Site site, CancellationToken cancel)
{
    sites->stop(site, true);
    co_await SiteManager::waitForProcessCleanup();
    co_await siteStart->startSiteProcess(site, false, cancel);
}

QCoro::Task<> unlinkAndWait(SiteManager *sites, Site site)
{
    co_await sites->unlinkInBackground(site);
    co_await SiteManager::waitForProcessCleanup();
}

/// Where the user's projects are kept, when that folder exists; otherwise the panel's own choice.
QString projectsFolder()
{
    const QString projects = KIVPaths::projects();
    return QFileInfo(projects).isDir() ? projects : QString();
}

} // namespace

// The runner is each launch's context too: what fails is reported even after the page that
// asked has gone.

void SiteActions::start(OperationRunner *runner, AppSiteStart *siteStart, const Site &site)
{
    runner->launch(runner, siteStart->startSite(site));
}

void SiteActions::stop(OperationRunner *runner, SiteManager *sites, const Site &site)
{
    runner->launch(runner,
                   runner->perform(QStringLiteral("Stopped ") + site.name,
                                   [sites, site](CancellationToken) { return stopAndWait(sites, site); }));
}

void SiteActions::restart(OperationRunner *runner, SiteManager *sites, AppSiteStart *siteStart,
                          const Site &site)
{
    runner->launch(runner, runner->perform(
                               QStringLiteral("Restarted ") + site.name,
                               [sites, siteStart, site](CancellationToken cancel) {
                                   return stopAndStart(sites, siteStart, site, cancel);
                               },
                               BannerResolution::siteRuns(*sites, site.id)));
}

void SiteActions::remove(OperationRunner *runner, SiteManager *sites, const Site &site)
{
    runner->launch(runner,
                   runner->perform(QStringLiteral("Removed ") + site.name,
                                   [sites, site](CancellationToken) { return unlinkAndWait(sites, site); }));
}

QUrl SiteActions::address(const LocalRoutingManager *routing, const Site &site)
{
    if (const std::optional<QUrl> routed = routing->displayURL(site)) {
        return *routed;
    }
    return QUrl(site.localURL());
}

void SiteActions::openInBrowser(AppViewState *state, const LocalRoutingManager *routing, const Site &site)
{
    openWithDesktop(state, address(routing, site));
}

void SiteActions::openWithDesktop(AppViewState *state, const QUrl &location)
{
    if (!QDesktopServices::openUrl(location)) {
        const QString shown = location.isLocalFile() ? location.toLocalFile() : location.toString();
        state->setError(
            QStringLiteral("No application opened %1. Check the desktop's default applications.").arg(shown));
    }
}

void SiteActions::parkFolder(AppProjects *projects, QWidget *parent)
{
    const FileRequest request{
        .kind = FileRequest::Kind::folder,
        .prompt = QStringLiteral("Add Folder"),
        .message = QStringLiteral("Every project in this folder will appear in KIV."),
        .startFolder = projectsFolder(),
    };
    FileDialogs::choose(parent, request, [projects](std::optional<QString> folder) {
        if (folder) {
            projects->addFolder(*folder, true);
        }
    });
}

void SiteActions::addSiteFolder(AppProjects *projects, QWidget *parent, std::function<void()> finished)
{
    const FileRequest request{
        .kind = FileRequest::Kind::folder,
        .prompt = QStringLiteral("Add Site"),
        .message = QStringLiteral("Choose a Laravel, PHP, Node.js, or static website."),
        .startFolder = projectsFolder(),
    };
    FileDialogs::choose(parent, request,
                        [projects, finished = std::move(finished)](std::optional<QString> folder) {
                            if (folder) {
                                projects->addFolder(*folder, false);
                            }
                            finished();
                        });
}

} // namespace kiv
