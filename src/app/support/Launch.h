#pragma once

#include <functional>

#include <QString>
#include <qcoro/qcorotask.h>

class QObject;

namespace kiv {

/// Shows the sentence of a failure nobody awaited; the app installs one for its whole run.
using LaunchReporter = std::function<void(const QString &sentence)>;

/// Installs `reporter` for every later `launchReported`; an empty one removes it, after which
/// failures are only logged.
void setLaunchReporter(LaunchReporter reporter);

/// Runs `task` from synchronous code (a slot, a timer) without waiting for it. Whatever it throws,
/// cancellation aside, goes to the installed reporter while `context` lives: the task belongs to
/// `context`, and a failure after it is gone has nobody left to tell.
void launchReported(QObject *context, QCoro::Task<> task);

} // namespace kiv
