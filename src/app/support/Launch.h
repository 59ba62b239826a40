#pragma once

#include <functional>

#include <QString>
#include <qcoro/qcorotask.h>

class QObject;

namespace kiv {

/// Shows the sentence of a failure nobody awaited; the app's operation runner gives one.
using LaunchReporter = std::function<void(const QString &sentence)>;

/// Runs `task` from synchronous code (a slot, a timer) without waiting for it. Whatever it throws,
/// cancellation aside, goes to `reporter` (or only to the log when it is empty) if `context` still
/// lives when it ends. The task itself runs on to its end whether or not `context` lives: a task
/// that touches `context` after a suspension guards it itself; only the report of a failure is
/// dropped with `context`.
void launchReported(const LaunchReporter &reporter, QObject *context, QCoro::Task<> task);

} // namespace kiv
