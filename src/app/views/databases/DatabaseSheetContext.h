#pragma once

#include <functional>
#include <memory>

#include "app/support/Ref.h"
#include "core/externaldb/connections/ExternalDatabaseClient.h"
#include "core/foundation/DataRoot.h"
#include "core/packages/services/PrebuiltServiceDownload.h"

namespace kiv {

class AppDatabaseDiscovery;
class AppViewState;
class ExternalDatabaseAdoptionStore;
class ExternalDatabaseCopyManager;
class ExternalDatabaseManager;
class OperationRunner;
class ServiceManager;
class SiteManager;

/// What the database sheets and panes work with (the connect wizard, the copy sheet, a saved
/// connection's pane): the runner, the managers of KIV's services and of other tools' servers, and
/// the settings a copy or a client run needs. None is owned; all outlive the sheets.
struct DatabaseSheetContext
{
    /// Runs the wizard's steps behind the shut-down gate, reports what the sheets launch and
    /// keeps the activity log.
    Ref<OperationRunner> runner;
    /// The selection a saved or imported server is shown by.
    Ref<AppViewState> viewState;
    Ref<SiteManager> sites;
    Ref<ServiceManager> services;
    Ref<ExternalDatabaseManager> connections;
    Ref<ExternalDatabaseAdoptionStore> adoption;
    /// The scans of other tools' servers and the connect-database sheet's offer.
    Ref<AppDatabaseDiscovery> discovery;
    DataRoot root;
    /// Where the service packages an import installs come from.
    PrebuiltServiceDownload::Configuration servicePackages;
    /// What client runs against other tools' servers need.
    ExternalDatabaseClient::Context client;
    /// A copy manager of its own over the app's service registry and package host, for a sheet or
    /// an import run to own.
    std::function<std::unique_ptr<ExternalDatabaseCopyManager>()> makeCopier;
};

} // namespace kiv
