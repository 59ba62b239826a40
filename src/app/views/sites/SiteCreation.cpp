#include "app/views/sites/SiteCreation.h"

#include <optional>

#include "app/model/AppModel.h"
#include "app/model/AppSiteSettings.h"
#include "app/views/sites/DatabaseServerChoice.h"
#include "app/views/sites/SiteActions.h"
#include "core/creators/SiteCreator.h"
#include "core/foundation/KIVError.h"
#include "core/foundation/KIVPaths.h"
#include "core/services/registry/ServiceManager.h"
#include "core/sites/SiteManager.h"

namespace kiv {

namespace {

SiteCreator creator(AppModel *model)
{
    std::vector<SiteCreator::Server> servers;
    for (const DatabaseServerChoice &choice :
         DatabaseServerChoice::list(model->services(), model->externalDatabases())) {
        servers.push_back({.id = choice.id, .host = choice.host, .port = choice.port});
    }
    return SiteCreator({
        .projects = KIVPaths::ensureDirectory(KIVPaths::projects()),
        .runtimes = &model->runtimes(),
        .services = &model->services(),
        .sites = &model->sites(),
        .laravel = &model->laravelInstaller(),
        .wordPress = &model->wordPressInstaller(),
        .phpMyAdmin = &model->phpMyAdmin(),
        .servers = std::move(servers),
    });
}

/// Saves the runtime pins of a site just linked. Sites in the projects folder start on their own
/// as soon as they are linked, so a site already on its way up takes the pins the way every
/// settings change of a running site does: stopped, saved and started again.
QCoro::Task<> savePins(AppModel *model, SiteCreator *creator, SiteCreator::Linked site,
                       CancellationToken cancel)
{
    SiteManager &sites = model->sites();
    co_await creator->settleStart(site.linked, cancel);
    if (!sites.state(site.linked).isRunning()) {
        sites.update(site.pinned);
        co_return;
    }
    if (!co_await model->siteSettings().reconfigureSite(site.pinned, site.linked, false)) {
        const std::optional<QString> failure = model->error();
        model->setError(std::nullopt);
        throw KIVError(
            failure.value_or(QStringLiteral("The new site's runtime version could not be saved.")));
    }
}

/// Starts a site the user wants to use at once and opens it when it runs.
QCoro::Task<> startAndOpen(AppModel *model, SiteCreator *creator, Site site, QString path,
                           CancellationToken cancel)
{
    co_await creator->settleStart(site, cancel);
    co_await model->startSite(site);
    if (model->sites().state(site).isRunning()) {
        QUrl address = SiteActions::address(model, site);
        address.setPath(QLatin1Char('/') + path);
        SiteActions::openWithDesktop(&model->viewState(), address);
    }
}

void show(AppModel *model, const Site &site, const QString &activity)
{
    model->viewState().setSelectedSiteID(site.id);
    model->viewState().setSelection(Destination::sites);
    model->record(activity, false);
}

QCoro::Task<> openCreated(AppModel *model, SiteCreator *creator, Site site, SiteCreator::Project project,
                          CancellationToken cancel)
{
    if (project.wordPress) {
        model->record(QStringLiteral("Created WordPress %1 with a dedicated %2 database")
                          .arg(project.wordPress->version, title(project.wordPress->database.kind)),
                      false);
        co_await startAndOpen(model, creator, site, QStringLiteral("wp-admin/"), cancel);
    }
    if (project.phpMyAdmin) {
        model->record(QStringLiteral("Created phpMyAdmin %1 for an existing local database")
                          .arg(project.phpMyAdmin->version),
                      false);
        co_await startAndOpen(model, creator, site, QString(), cancel);
    }
}

QCoro::Task<> createSite(AppModel *model, SiteCreationRequest request, CancellationToken cancel)
{
    if (request.kind == QLatin1String("proxy")) {
        const Site site = SiteCreator::linkProxy(model->sites(), request);
        show(model, site, QStringLiteral("Added proxy ") + request.name);
        co_return;
    }
    SiteCreator made = creator(model);
    const SiteCreator::Project project = co_await made.makeProject(request, cancel);
    cancel.throwIfCancelled();
    const SiteCreator::Linked linked = made.link(request, project);
    Site site = linked.pinned;
    if (linked.pinned != linked.linked) {
        co_await savePins(model, &made, linked, cancel);
        site = made.stored(site);
    }
    if (project.wordPress) {
        made.bindWordPressDatabase(site, *project.wordPress);
    }
    show(model, site, QStringLiteral("Created ") + request.name);
    co_await openCreated(model, &made, site, project, cancel);
}

} // namespace

QCoro::Task<> SiteCreation::create(AppModel *model, SiteCreationRequest request, CancellationToken cancel)
{
    const AppModel::Operation operation = [model, request](CancellationToken operationCancel) {
        return createSite(model, request, std::move(operationCancel));
    };
    co_await model->runOperation(operation, std::move(cancel));
}

} // namespace kiv
