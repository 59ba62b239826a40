#pragma once

#include "app/support/Ref.h"
#include "core/packages/trust/PackageSources.h"

namespace kiv {

class AppRuntimeChanges;
class AppViewState;
class OperationRunner;
class PHPDeveloperTools;
class RuntimeInstallQueue;
class RuntimeManager;
class RuntimeSiteWorkflow;
class UpdateCoordinator;

/// What the runtime pages, their rows and the sheets they open work with. None is owned; all
/// outlive the window.
struct RuntimesContext
{
    /// Launches the pages' work and the catalogue checks.
    Ref<OperationRunner> runner;
    Ref<AppViewState> viewState;
    /// The runtimes found and installed, the catalogues and the PHP configuration files.
    Ref<RuntimeManager> runtimes;
    /// Reconfigures the sites around a runtime change; busy meanwhile.
    Ref<RuntimeSiteWorkflow> siteWorkflow;
    /// The queued and running runtime downloads.
    Ref<RuntimeInstallQueue> downloads;
    /// Changes runtimes around the sites that use them.
    Ref<AppRuntimeChanges> changes;
    /// Checks the catalogues.
    Ref<UpdateCoordinator> updates;
    /// The PHP page's tools.
    Ref<PHPDeveloperTools> developerTools;
    /// Where the PHP page's extensions come from.
    PackageSources sources;
};

} // namespace kiv
