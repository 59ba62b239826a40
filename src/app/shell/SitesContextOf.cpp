#include "app/shell/SitesContextOf.h"

#include "app/model/AppModel.h"

namespace kiv {

SitesContext sitesContextOf(AppModel &model)
{
    return {
        .runner = &model.runner(),
        .viewState = &model.viewState(),
        .sites = &model.sites(),
        .runtimes = &model.runtimes(),
        .services = &model.services(),
        .externalDatabases = &model.externalDatabases(),
        .localRouting = &model.localRouting(),
        .tunnels = &model.tunnels(),
        .projectTasks = &model.projectTasks(),
        .laravel = &model.laravelInstaller(),
        .wordPress = &model.wordPressInstaller(),
        .phpMyAdmin = &model.phpMyAdmin(),
        .webViews = &model.webViews(),
        .defaults = &model.defaults(),
        .siteStart = &model.siteStart(),
        .siteSettings = &model.siteSettings(),
        .projects = &model.projects(),
    };
}

} // namespace kiv
