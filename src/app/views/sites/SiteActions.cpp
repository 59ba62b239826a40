#include "app/views/sites/SiteActions.h"

#include <QDesktopServices>
#include <QFileInfo>
#include <QPointer>
#include <QWidget>

#include "app/model/AppModel.h"
#include "app/model/AppProjects.h"
#include "app/support/FileDialogs.h"
#include "app/support/Launch.h"
#include "core/foundation/KIVPaths.h"
#include "core/routing/LocalRoutingManager.h"
#include "core/sites/SiteManager.h"

namespace kiv {

namespace {

// Coroutines with their inputs as parameters: the operations below hand the model plain
// lambdas that only call these, so no closure has to outlive its call.

QCoro::Task<> stopAndWait(SiteManager *sites, Site site)
{
    sites->stop(site, true);
    co_await SiteManager::waitForProcessCleanup();
}

QCoro::Task<> stopAndStart(AppModel *model, Site site, CancellationToken cancel)
{
    model->sites().stop(site, true);
    co_await SiteManager::waitForProcessCleanup();
    co_await model->startSiteProcess(site, false, cancel);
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

void SiteActions::start(AppModel *model, const Site &site)
{
    launchReported(model, model->startSite(site));
}

void SiteActions::stop(AppModel *model, const Site &site)
{
    SiteManager *sites = &model->sites();
    launchReported(model,
                   model->perform(QStringLiteral("Stopped ") + site.name,
                                  [sites, site](CancellationToken) { return stopAndWait(sites, site); }));
}

void SiteActions::restart(AppModel *model, const Site &site)
{
    launchReported(model, model->perform(QStringLiteral("Restarted ") + site.name,
                                         [model, site](CancellationToken cancel) {
                                             return stopAndStart(model, site, cancel);
                                         }));
}

void SiteActions::remove(AppModel *model, const Site &site)
{
    SiteManager *sites = &model->sites();
    launchReported(model,
                   model->perform(QStringLiteral("Removed ") + site.name,
                                  [sites, site](CancellationToken) { return unlinkAndWait(sites, site); }));
}

QUrl SiteActions::address(AppModel *model, const Site &site)
{
    if (const std::optional<QUrl> routed = model->localRouting().displayURL(site)) {
        return *routed;
    }
    return QUrl(site.localURL());
}

void SiteActions::openInBrowser(AppModel *model, const Site &site)
{
    openWithDesktop(&model->viewState(), address(model, site));
}

void SiteActions::openWithDesktop(AppViewState *state, const QUrl &location)
{
    if (!QDesktopServices::openUrl(location)) {
        const QString shown = location.isLocalFile() ? location.toLocalFile() : location.toString();
        state->setError(
            QStringLiteral("No application opened %1. Check the desktop's default applications.").arg(shown));
    }
}

void SiteActions::parkFolder(AppModel *model, QWidget *parent)
{
    const FileRequest request{
        .kind = FileRequest::Kind::folder,
        .prompt = QStringLiteral("Add Folder"),
        .message = QStringLiteral("Every project in this folder will appear in KIV."),
        .startFolder = projectsFolder(),
    };
    QPointer<AppModel> guard(model);
    FileDialogs::choose(parent, request, [guard](std::optional<QString> folder) {
        if (guard && folder) {
            guard->projects().addFolder(*folder, true);
        }
    });
}

void SiteActions::addSiteFolder(AppModel *model, QWidget *parent, std::function<void()> finished)
{
    const FileRequest request{
        .kind = FileRequest::Kind::folder,
        .prompt = QStringLiteral("Add Site"),
        .message = QStringLiteral("Choose a Laravel, PHP, Node.js, or static website."),
        .startFolder = projectsFolder(),
    };
    QPointer<AppModel> guard(model);
    FileDialogs::choose(parent, request,
                        [guard, finished = std::move(finished)](std::optional<QString> folder) {
                            if (guard && folder) {
                                guard->projects().addFolder(*folder, false);
                            }
                            finished();
                        });
}

} // namespace kiv
