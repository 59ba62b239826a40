#include "app/views/sites/SiteCreation.h"

#include <memory>

#include <QPointer>

#include "app/model/AppSiteSettings.h"
#include "app/model/AppSiteStart.h"
#include "app/model/AppViewState.h"
#include "app/model/OperationRunner.h"
#include "app/views/sites/DatabaseServerChoice.h"
#include "app/views/sites/SiteActions.h"
#include "core/creators/SiteCreationRun.h"
#include "core/foundation/KIVPaths.h"

namespace kiv {

namespace {

SiteCreationRun::Context runContext(const SitesContext &context)
{
    std::vector<SiteCreator::Server> servers;
    for (const DatabaseServerChoice &choice :
         DatabaseServerChoice::list(*context.services, *context.externalDatabases)) {
        servers.push_back({.id = choice.id, .host = choice.host, .port = choice.port});
    }
    return {
        .creator =
            {
                .projects = KIVPaths::ensureDirectory(KIVPaths::projects()),
                .runtimes = context.runtimes,
                .services = context.services,
                .sites = context.sites,
                .laravel = context.laravel,
                .wordPress = context.wordPress,
                .phpMyAdmin = context.phpMyAdmin,
                .servers = std::move(servers),
            },
        .start = [siteStart = context.siteStart](Site site) { return siteStart->startSite(std::move(site)); },
        .reconfigure =
            [siteSettings = context.siteSettings](Site changed, Site expected) {
                return siteSettings->reconfigure(changed, expected, false);
            },
    };
}

/// The new site becomes the selected one, and the activity log says what was made.
void showCreated(OperationRunner *runner, AppViewState *viewState, const SiteCreationRun &run)
{
    const SiteCreationRequest &request = run.request();
    viewState->setSelectedSiteID(run.site()->id);
    viewState->setSelection(Destination::sites);
    if (request.kind == SiteCreationKind::proxy) {
        runner->record(QStringLiteral("Added proxy ") + request.name, false);
        return;
    }
    runner->record(QStringLiteral("Created ") + request.name, false);
    if (const std::optional<WordPressProjectResult> &wordPress = run.project()->wordPress) {
        runner->record(QStringLiteral("Created WordPress %1 with a dedicated %2 database")
                           .arg(wordPress->version, title(wordPress->database.kind)),
                       false);
    }
    if (const std::optional<PHPMyAdminProjectResult> &phpMyAdmin = run.project()->phpMyAdmin) {
        runner->record(
            QStringLiteral("Created phpMyAdmin %1 for an existing local database").arg(phpMyAdmin->version),
            false);
    }
}

/// The run, cancelled with the operation that carries it, whose failure the operation reports.
QCoro::Task<> follow(std::shared_ptr<SiteCreationRun> run, CancellationToken cancel)
{
    co_await runCancelledWith(run, std::move(cancel));
    run->throwIfEndedEarly();
}

} // namespace

QCoro::Task<> SiteCreation::create(SitesContext context, SiteCreationRequest request,
                                   CancellationToken cancel)
{
    QPointer<OperationRunner> guard(context.runner);
    const auto run = std::make_shared<SiteCreationRun>(runContext(context), std::move(request));
    QObject::connect(run.get(), &SiteCreationRun::created, context.runner,
                     [runner = context.runner, viewState = context.viewState, shown = run.get()] {
                         showCreated(runner, viewState, *shown);
                     });
    const RunStep operation = [run](CancellationToken operationCancel) {
        return follow(run, std::move(operationCancel));
    };
    co_await context.runner->runOperation(operation, std::move(cancel));
    const std::optional<QString> &path = run->openPath();
    if (guard && path) {
        QUrl address = SiteActions::address(context.localRouting, *run->site());
        address.setPath(QLatin1Char('/') + *path);
        SiteActions::openWithDesktop(context.viewState, address);
    }
}

} // namespace kiv
