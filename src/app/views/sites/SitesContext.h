#pragma once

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
    OperationRunner *runner = nullptr;
    AppViewState *viewState = nullptr;
    SiteManager *sites = nullptr;
    RuntimeManager *runtimes = nullptr;
    ServiceManager *services = nullptr;
    ExternalDatabaseManager *externalDatabases = nullptr;
    LocalRoutingManager *localRouting = nullptr;
    TunnelManager *tunnels = nullptr;
    ProjectTaskManager *projectTasks = nullptr;
    LaravelInstaller *laravel = nullptr;
    WordPressInstaller *wordPress = nullptr;
    PHPMyAdminInstaller *phpMyAdmin = nullptr;
    WebViews *webViews = nullptr;
    /// Where the sharing sheet keeps the account domain last shared under.
    UserDefaults *defaults = nullptr;
    AppSiteStart *siteStart = nullptr;
    AppSiteSettings *siteSettings = nullptr;
    AppProjects *projects = nullptr;
};

} // namespace kiv
