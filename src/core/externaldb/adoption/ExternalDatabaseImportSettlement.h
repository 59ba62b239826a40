#pragma once

#include <optional>

#include <QString>
#include <QUuid>
#include <qcoro/qcorotask.h>

#include "core/externaldb/connections/ExternalDatabaseConnection.h"

namespace kiv {

class ExternalDatabaseAdoptionStore;
class ExternalDatabaseManager;

/// What follows a finished import of another tool's server, wherever the import was started
/// (the window's wizard, the command line, an agent): the adoption receipt, so that discovery
/// no longer offers the server, and the removal of the saved connection the new service
/// replaces. Neither undoes the import: a failure of either comes back as the sentence to show
/// beside the imported service, nothing when both succeeded. Neither manager is owned; both
/// outlive the task. Main thread only.
QCoro::Task<std::optional<QString>> settleExternalDatabaseImport(ExternalDatabaseAdoptionStore *adoption,
                                                                 ExternalDatabaseManager *connections,
                                                                 ExternalDatabaseConnection original,
                                                                 QUuid service);

} // namespace kiv
