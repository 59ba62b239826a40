#pragma once

#include <functional>

#include <qcoro/qcorotask.h>

#include "core/foundation/ErrorReply.h"

class QObject;

namespace kiv {

/// What a launched task's failure is handed to.
using LaunchFailureHandler = std::function<void(const ErrorReply &failure)>;

/// Runs `task` to its end with nobody awaiting it, whether or not `context` lives on. A failure
/// other than cancellation goes to `onFailure`, unless `context` is gone by then.
void launchTask(QObject *context, QCoro::Task<> task, LaunchFailureHandler onFailure);

/// `launchTask` whose failures become a warning line in the log: for work whose own errors are
/// already reported elsewhere, so that what escapes is at least seen.
void launchLogged(QObject *context, QCoro::Task<> task);

} // namespace kiv
