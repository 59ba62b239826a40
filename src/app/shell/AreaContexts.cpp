#include "app/shell/AreaContexts.h"

#include "app/model/AppModel.h"
#include "app/views/databases/ExternalDatabaseConnectView.h"
#include "app/views/databases/ExternalDatabaseDetail.h"
#include "app/views/sites/SiteActions.h"
#include "app/views/sites/SiteSharingView.h"
#include "core/externaldb/copy/ExternalDatabaseCopyManager.h"

namespace kiv {

SitesContext sitesContextOf(AppModel &model)
{
    return {
        .runner = model.runner(),
        .viewState = model.viewState(),
        .sites = model.sites(),
        .runtimes = model.runtimes(),
        .services = model.services(),
        .externalDatabases = model.externalDatabases(),
        .localRouting = model.localRouting(),
        .tunnels = model.tunnels(),
        .projectTasks = model.projectTasks(),
        .laravel = model.laravelInstaller(),
        .wordPress = model.wordPressInstaller(),
        .phpMyAdmin = model.phpMyAdmin(),
        .webViews = model.webViews(),
        .defaults = model.defaults(),
        .siteStart = model.siteStart(),
        .siteSettings = model.siteSettings(),
        .projects = model.projects(),
    };
}

DatabaseSheetContext databaseSheetContextOf(AppModel &model)
{
    return {
        .runner = model.runner(),
        .viewState = model.viewState(),
        .sites = model.sites(),
        .services = model.services(),
        .connections = model.externalDatabases(),
        .adoption = model.databaseAdoption(),
        .discovery = model.databaseDiscovery(),
        .root = model.dataRoot(),
        .servicePackages = model.packageSources().signedPackages.as<PrebuiltServiceDownload::Configuration>(),
        .client = model.databaseClientContext(),
        .makeCopier = [model = &model] { return model->makeDatabaseCopier(); },
    };
}

DebuggerPageContext debuggerContextOf(AppModel &model)
{
    return {
        .runner = model.runner(),
        .viewState = model.viewState(),
        .sites = model.sites(),
        .runtimes = model.runtimes(),
        .runtimeChanges = model.runtimeChanges(),
        .siteSettings = model.siteSettings(),
        .profiling = model.profiling(),
        .projects = model.projects(),
        .localRouting = model.localRouting(),
        .webViews = model.webViews(),
    };
}

ServicesContext servicesContextOf(AppModel &model)
{
    return {
        .runner = model.runner(),
        .viewState = model.viewState(),
        .services = model.services(),
        .externalDatabases = model.externalDatabases(),
        .databaseAdoption = model.databaseAdoption(),
        .databaseDiscovery = model.databaseDiscovery(),
        .projects = model.projects(),
        .serviceMigration = model.serviceMigration(),
        .objectStorage = model.objectStorage(),
        .reverb = model.reverb(),
        .runtimes = model.runtimes(),
        .makeConnectionPane =
            [model = &model](ExternalDatabaseConnection connection, QWidget *parent) {
                return new ExternalDatabaseDetail(databaseSheetContextOf(*model), std::move(connection),
                                                  parent);
            },
    };
}

AddServiceSheet::Context addServiceContextOf(AppModel &model)
{
    return {
        .runner = model.runner(),
        .viewState = model.viewState(),
        .services = model.services(),
        .externalDatabases = model.externalDatabases(),
        .makeConnectSheet = [model = &model](ExternalDatabaseConnection initial,
                                             std::function<void()> onFinish, QWidget *parent) -> QDialog * {
            ExternalDatabaseConnectView::Inputs inputs;
            inputs.initial = std::move(initial);
            inputs.onFinish = std::move(onFinish);
            return new ExternalDatabaseConnectView(databaseSheetContextOf(*model), std::move(inputs), parent);
        },
    };
}

RuntimesPage::Context runtimesContextOf(AppModel &model)
{
    return {
        .runner = model.runner(),
        .viewState = model.viewState(),
        .runtimes = model.runtimes(),
        .siteWorkflow = model.runtimeWorkflow(),
        .downloads = model.runtimeDownloads(),
        .changes = model.runtimeChanges(),
        .updates = model.updates(),
        .developerTools = model.developerTools(),
        .sources = model.packageSources(),
    };
}

UpdatesPage::Context updatesContextOf(AppModel &model)
{
    return {
        .runner = model.runner(),
        .selection = model.selection(),
        .updates = model.updates(),
        .runtimes = model.runtimes(),
        .services = model.services(),
        .runtimeDownloads = model.runtimeDownloads(),
        .runtimeWorkflow = model.runtimeWorkflow(),
    };
}

SettingsWindow::Context settingsContextOf(AppModel &model)
{
    return {
        .runner = model.runner(),
        .viewState = model.viewState(),
        .defaults = model.defaults(),
        .selection = model.selection(),
        .loginItem = model.loginItem(),
        .runtimes = model.runtimes(),
        .diagnostics = model.diagnostics(),
        .projects = model.projects(),
        .sites = model.sites(),
        .shortcuts = model.shortcuts(),
        .updates = model.updates(),
        .localRouting = model.localRouting(),
        .routing = model.routing(),
        .uninstaller = model.uninstaller(),
    };
}

LocalRoutingView::Context localRoutingContextOf(AppModel &model)
{
    return {
        .runner = model.runner(),
        .viewState = model.viewState(),
        .sites = model.sites(),
        .localRouting = model.localRouting(),
        .routing = model.routing(),
    };
}

TrayMenu::Context trayMenuContextOf(AppModel &model)
{
    return {
        .sites = model.sites(),
        .services = model.services(),
        .selection = model.selection(),
        .openSite =
            [model = &model](const Site &site) {
                SiteActions::openInBrowser(&model->viewState(), &model->localRouting(), site);
            },
        .stopAll = [model = &model] { model->requestStopAll(); },
    };
}

DumpsView::Context dumpsContextOf(AppModel &model)
{
    return {
        .runner = model.runner(),
        .viewState = model.viewState(),
        .projects = model.projects(),
        .capture = model.inspector(),
    };
}

LogsView::Context logsContextOf(AppModel &model)
{
    return {
        .runner = model.runner(),
        .viewState = model.viewState(),
        .projects = model.projects(),
        .sites = model.sites(),
        .services = model.services(),
    };
}

MailView::Context mailContextOf(AppModel &model)
{
    return {
        .runner = model.runner(),
        .inbox = model.mailInbox(),
        .services = model.services(),
        .webViews = model.webViews(),
    };
}

SharingView::Context sharingContextOf(AppModel &model)
{
    return {
        .runner = model.runner(),
        .viewState = model.viewState(),
        .sites = model.sites(),
        .tunnels = model.tunnels(),
        .makeSharingSheet = [context = sitesContextOf(model)](QUuid siteID, QWidget *parent) -> QDialog * {
            return new SiteSharingView(context, siteID, parent);
        },
    };
}

MigrationView::Context migrationContextOf(AppModel &model)
{
    return {
        .runner = model.runner(),
        .viewState = model.viewState(),
        .sites = model.sites(),
        .makeDatabasesSheet = databasesSheetMakerOf(model),
    };
}

std::function<QDialog *(QWidget *parent)> databasesSheetMakerOf(AppModel &model)
{
    return [model = &model](QWidget *parent) -> QDialog * {
        return new ExternalDatabaseConnectView(databaseSheetContextOf(*model), {}, parent);
    };
}

} // namespace kiv
