#pragma once

#include <sys/types.h>

#include <vector>

#include <QStringList>

#include "core/foundation/ProcessExamination.h"
#include "core/software/ServiceKind.h"

namespace kiv {

/// How a process that KIV started for a service shows in `/proc`, so that what a record or a
/// folder's name claims is checked against the process itself before any signal.
namespace ServiceOwnProcesses {

/// The users KIV's processes of `kind` run as: KIV's own, and the service account where KIV runs
/// as root (every engine then runs as the account).
std::vector<uid_t> users(ServiceKind kind);

/// A server of `kind` that KIV launched on one of `folders` (its data folder, or the instance
/// folder it is started in), running one of `programs` (the engine the instance is set to run).
ProcessExamination::Expected server(ServiceKind kind, QStringList programs, QStringList folders);

/// The programs of a first start's initialising run of `kind` with the engine `server` (the
/// initialiser beside it and that server on the new data folder); the folders are left for the
/// caller.
ProcessExamination::Expected initialiser(ServiceKind kind, const QString &server);

} // namespace ServiceOwnProcesses
} // namespace kiv
