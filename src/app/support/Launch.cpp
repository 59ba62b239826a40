#include "app/support/Launch.h"

#include <QDebug>

#include "core/foundation/TaskLaunch.h"

namespace kiv {

namespace {

LaunchReporter &installedReporter()
{
    static LaunchReporter reporter;
    return reporter;
}

} // namespace

void setLaunchReporter(LaunchReporter reporter)
{
    installedReporter() = std::move(reporter);
}

void launchReported(QObject *context, QCoro::Task<> task)
{
    launchTask(context, std::move(task), [](const ErrorReply &failure) {
        if (const LaunchReporter &reporter = installedReporter()) {
            reporter(failure.sentence);
        } else {
            qWarning().noquote() << "Background work failed:" << failure.sentence;
        }
    });
}

} // namespace kiv
