#pragma once

#include "app/support/Ref.h"

namespace kiv {

class AppProjects;
class AppSiteSettings;
class AppSiteStart;
class AppViewState;
class ExternalDatabaseManager;
class LaravelInstaller;
class LocalRoutingManager;
class OperationRunner;
class PHPMyAdminInstaller;
class ProjectTaskManager;
class RuntimeManager;
class ServiceManager;
class SiteManager;
class TunnelManager;
class UserDefaults;
class WebViews;
class WordPressInstaller;

/// What the Sites page, its detail pane and the sheets they open are handed instead of the app's
/// model: the runner their work is reported through, the view state, and the managers and
/// workflows they read and drive. None is owned; all outlive the window.
struct SitesContext
{
    Ref<OperationRunner> runner;
    Ref<AppViewState> viewState;
    Ref<SiteManager> sites;
    Ref<RuntimeManager> runtimes;
    Ref<ServiceManager> services;
    Ref<ExternalDatabaseManager> externalDatabases;
    Ref<LocalRoutingManager> localRouting;
    Ref<TunnelManager> tunnels;
    Ref<ProjectTaskManager> projectTasks;
    Ref<LaravelInstaller> laravel;
    Ref<WordPressInstaller> wordPress;
    Ref<PHPMyAdminInstaller> phpMyAdmin;
    Ref<WebViews> webViews;
    /// Where the sharing sheet keeps the account domain last shared under.
    Ref<UserDefaults> defaults;
    Ref<AppSiteStart> siteStart;
    Ref<AppSiteSettings> siteSettings;
    Ref<AppProjects> projects;
};

} // namespace kiv
