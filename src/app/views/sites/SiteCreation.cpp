#include "app/views/sites/SiteCreation.h"

#include <memory>

#include <QPointer>

#include "app/model/AppModel.h"
#include "app/model/AppSiteSettings.h"
#include "app/views/sites/DatabaseServerChoice.h"
#include "app/views/sites/SiteActions.h"
#include "core/creators/SiteCreationRun.h"
#include "core/foundation/KIVPaths.h"

namespace kiv {

namespace {

SiteCreationRun::Context runContext(AppModel *model)
{
    std::vector<SiteCreator::Server> servers;
    for (const DatabaseServerChoice &choice :
         DatabaseServerChoice::list(model->services(), model->externalDatabases())) {
        servers.push_back({.id = choice.id, .host = choice.host, .port = choice.port});
    }
    return {
        .creator =
            {
                .projects = KIVPaths::ensureDirectory(KIVPaths::projects()),
                .runtimes = &model->runtimes(),
                .services = &model->services(),
                .sites = &model->sites(),
                .laravel = &model->laravelInstaller(),
                .wordPress = &model->wordPressInstaller(),
                .phpMyAdmin = &model->phpMyAdmin(),
                .servers = std::move(servers),
            },
        .start = [model](Site site) { return model->startSite(std::move(site)); },
        .reconfigure =
            [model](Site changed, Site expected) {
                return model->siteSettings().reconfigure(changed, expected, false);
            },
    };
}

/// The new site becomes the selected one, and the activity log says what was made.
void showCreated(AppModel *model, const SiteCreationRun &run)
{
    const SiteCreationRequest &request = run.request();
    model->viewState().setSelectedSiteID(run.site()->id);
    model->viewState().setSelection(Destination::sites);
    if (request.kind == SiteCreationKind::proxy) {
        model->record(QStringLiteral("Added proxy ") + request.name, false);
        return;
    }
    model->record(QStringLiteral("Created ") + request.name, false);
    if (const std::optional<WordPressProjectResult> &wordPress = run.project()->wordPress) {
        model->record(QStringLiteral("Created WordPress %1 with a dedicated %2 database")
                          .arg(wordPress->version, title(wordPress->database.kind)),
                      false);
    }
    if (const std::optional<PHPMyAdminProjectResult> &phpMyAdmin = run.project()->phpMyAdmin) {
        model->record(
            QStringLiteral("Created phpMyAdmin %1 for an existing local database").arg(phpMyAdmin->version),
            false);
    }
}

/// The run, cancelled with the operation that carries it.
QCoro::Task<> follow(std::shared_ptr<SiteCreationRun> run, CancellationToken cancel)
{
    const CancellationToken::Registration forward = cancel.onCancel([run] { run->cancel(); });
    co_await run->run();
}

} // namespace

QCoro::Task<> SiteCreation::create(AppModel *model, SiteCreationRequest request, CancellationToken cancel)
{
    QPointer<AppModel> guard(model);
    const auto run = std::make_shared<SiteCreationRun>(runContext(model), std::move(request));
    QObject::connect(run.get(), &SiteCreationRun::created, model,
                     [model, shown = run.get()] { showCreated(model, *shown); });
    const AppModel::Operation operation = [run](CancellationToken operationCancel) {
        return follow(run, std::move(operationCancel));
    };
    co_await model->runOperation(operation, std::move(cancel));
    const std::optional<QString> &path = run->outcome()->openPath;
    if (guard && path) {
        QUrl address = SiteActions::address(&guard->localRouting(), *run->site());
        address.setPath(QLatin1Char('/') + *path);
        SiteActions::openWithDesktop(&guard->viewState(), address);
    }
}

} // namespace kiv
