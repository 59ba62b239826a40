#pragma once

#include <functional>

#include <QLoggingCategory>
#include <QString>
#include <qcoro/qcorotask.h>

Q_DECLARE_LOGGING_CATEGORY(kivPerformance)

namespace kiv {

/// Timed intervals of the app's longer steps, written to the logging category
/// "kiv.performance" (off unless QT_LOGGING_RULES turns it on).
namespace KIVPerformance {

/// Starts and awaits `operation`, and logs how long it took under `name`; passes its failure
/// through.
QCoro::Task<> measure(QString name, std::function<QCoro::Task<>()> operation);

} // namespace KIVPerformance
} // namespace kiv
