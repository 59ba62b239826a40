#pragma once

#include <functional>

#include "app/support/Ref.h"

class QWidget;

namespace kiv {

class AppDatabaseDiscovery;
class AppObjectStorage;
class AppProjects;
class AppServiceMigration;
class AppViewState;
class ExternalDatabaseAdoptionStore;
class ExternalDatabaseDetail;
class ExternalDatabaseManager;
class OperationRunner;
class ReverbManager;
class RuntimeManager;
class ServiceManager;
struct ExternalDatabaseConnection;

/// What the Services page, a service's detail pane and the cards and sheets they open work with.
/// None is owned; all outlive the window.
struct ServicesContext
{
    /// Runs and reports the pages' work.
    Ref<OperationRunner> runner;
    /// The selected service; a migrated copy becomes it.
    Ref<AppViewState> viewState;
    Ref<ServiceManager> services;
    Ref<ExternalDatabaseManager> externalDatabases;
    Ref<ExternalDatabaseAdoptionStore> databaseAdoption;
    Ref<AppDatabaseDiscovery> databaseDiscovery;
    /// Opens a service's terminal.
    Ref<AppProjects> projects;
    Ref<AppServiceMigration> serviceMigration;
    Ref<AppObjectStorage> objectStorage;
    Ref<ReverbManager> reverb;
    Ref<RuntimeManager> runtimes;
    /// The pane of a saved connection to another tool's server, made in `parent`.
    std::function<ExternalDatabaseDetail *(ExternalDatabaseConnection connection, QWidget *parent)>
        makeConnectionPane;
};

} // namespace kiv
