#pragma once

#include "app/support/Ref.h"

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
    Ref<OperationRunner> runner;
    /// The sites page's selection, and the banner a desktop hand-off reports into.
    Ref<AppViewState> viewState;
    Ref<SiteManager> sites;
    Ref<RuntimeManager> runtimes;
    /// Reconfigures a runtime around its running sites; says whether one is being changed.
    Ref<AppRuntimeChanges> runtimeChanges;
    /// Saves a site's debugging settings and restarts it.
    Ref<AppSiteSettings> siteSettings;
    /// The SPX and Xdebug managers and the PHP inspection.
    Ref<AppProfiling> profiling;
    /// A profile's sources handed to the editor.
    Ref<AppProjects> projects;
    /// The `.test` address a routed site is reached at.
    Ref<LocalRoutingManager> localRouting;
    /// Makes the SPX dashboard's web view.
    Ref<WebViews> webViews;
};

} // namespace kiv
