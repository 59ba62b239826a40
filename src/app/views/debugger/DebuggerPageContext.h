#pragma once

namespace kiv {

class AppProfiling;
class AppProjects;
class AppRuntimeChanges;
class AppSiteSettings;
class AppViewState;
class LocalRoutingManager;
class OperationRunner;
class RuntimeManager;
class SiteManager;
class WebViews;

/// What the debugging pages (Xdebug and SPX) and their captures work with. None is owned; all
/// outlive the window.
struct DebuggerPageContext
{
    /// Runs the pages' installs and removals and reports what they launch.
    OperationRunner *runner = nullptr;
    /// The sites page's selection, and the banner a desktop hand-off reports into.
    AppViewState *viewState = nullptr;
    SiteManager *sites = nullptr;
    RuntimeManager *runtimes = nullptr;
    /// Reconfigures a runtime around its running sites; says whether one is being changed.
    AppRuntimeChanges *runtimeChanges = nullptr;
    /// Saves a site's debugging settings and restarts it.
    AppSiteSettings *siteSettings = nullptr;
    /// The SPX and Xdebug managers and the PHP inspection.
    AppProfiling *profiling = nullptr;
    /// A profile's sources handed to the editor.
    AppProjects *projects = nullptr;
    /// The `.test` address a routed site is reached at.
    LocalRoutingManager *localRouting = nullptr;
    /// Makes the SPX dashboard's web view.
    WebViews *webViews = nullptr;
};

} // namespace kiv
