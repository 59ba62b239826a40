#include "app/shell/DatabaseSheetContextOf.h"

#include "app/model/AppModel.h"
#include "core/externaldb/copy/ExternalDatabaseCopyManager.h"

namespace kiv {

DatabaseSheetContext databaseSheetContextOf(AppModel &model)
{
    return DatabaseSheetContext{
        .runner = &model.runner(),
        .viewState = &model.viewState(),
        .sites = &model.sites(),
        .services = &model.services(),
        .connections = &model.externalDatabases(),
        .adoption = &model.databaseAdoption(),
        .discovery = &model.databaseDiscovery(),
        .root = model.dataRoot(),
        .servicePackages = model.packageSources().signedPackages.as<PrebuiltServiceDownload::Configuration>(),
        .client = model.databaseClientContext(),
        .makeCopier = [model = &model] { return model->makeDatabaseCopier(); },
    };
}

} // namespace kiv
