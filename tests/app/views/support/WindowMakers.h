#pragma once

#include <functional>
#include <utility>

#include "app/model/AppModel.h"
#include "app/shell/DatabaseSheetContextOf.h"
#include "app/views/databases/ExternalDatabaseConnectView.h"
#include "app/views/databases/ExternalDatabaseDetail.h"
#include "app/views/services/AddServiceSheet.h"
#include "app/views/services/ServicesView.h"

namespace kiv::test {

/// The connect-database wizard over `model`, as the window hands it to the add-service sheet.
inline AddServiceSheet::ConnectDatabaseSheetMaker connectDatabaseSheetMaker(AppModel &model)
{
    return [model = &model](ExternalDatabaseConnection initial, std::function<void()> onFinish,
                            QWidget *parent) -> QDialog * {
        ExternalDatabaseConnectView::Inputs inputs;
        inputs.initial = std::move(initial);
        inputs.onFinish = std::move(onFinish);
        return new ExternalDatabaseConnectView(databaseSheetContextOf(*model), std::move(inputs), parent);
    };
}

/// The sheet that brings databases over from other tools, as the window hands it to the help
/// window and the site migration sheet.
inline std::function<QDialog *(QWidget *parent)> databasesSheetMaker(AppModel &model)
{
    return [model = &model](QWidget *parent) -> QDialog * {
        return new ExternalDatabaseConnectView(databaseSheetContextOf(*model), {}, parent);
    };
}

/// What the window hands the Services page, taken from `model`.
inline ServicesView::Context servicesPageContext(AppModel &model)
{
    return {
        .runner = &model.runner(),
        .viewState = &model.viewState(),
        .services = &model.services(),
        .externalDatabases = &model.externalDatabases(),
        .databaseAdoption = &model.databaseAdoption(),
        .databaseDiscovery = &model.databaseDiscovery(),
        .projects = &model.projects(),
        .serviceMigration = &model.serviceMigration(),
        .objectStorage = &model.objectStorage(),
        .reverb = &model.reverb(),
        .runtimes = &model.runtimes(),
        .makeConnectionPane =
            [model = &model](ExternalDatabaseConnection connection, QWidget *parent) {
                return new ExternalDatabaseDetail(databaseSheetContextOf(*model), std::move(connection),
                                                  parent);
            },
    };
}

/// The add-service sheet as the window opens it over `model`.
inline AddServiceSheet *makeAddServiceSheet(AppModel &model, QWidget *parent = nullptr)
{
    return new AddServiceSheet(&model.runner(), &model.viewState(), &model.services(),
                               &model.externalDatabases(), connectDatabaseSheetMaker(model), parent);
}

} // namespace kiv::test
