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
/// cancellation aside, goes to the installed reporter if `context` still lives when it ends. The
/// task itself runs on to its end whether or not `context` lives: a task that touches `context`
/// after a suspension guards it itself; only the report of a failure is dropped with `context`.
void launchReported(QObject *context, QCoro::Task<> task);

} // namespace kiv
