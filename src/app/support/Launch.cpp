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

void report(const LaunchReporter &reporter, const ErrorReply &failure)
{
    if (reporter) {
        reporter(failure.sentence);
    } else {
        qWarning().noquote() << "Background work failed:" << failure.sentence;
    }
}

} // namespace

void launchReported(const LaunchReporter &reporter, QObject *context, QCoro::Task<> task)
{
    launchTask(context, std::move(task),
               [reporter](const ErrorReply &failure) { report(reporter, failure); });
}

void setLaunchReporter(LaunchReporter reporter)
{
    installedReporter() = std::move(reporter);
}

void launchReported(QObject *context, QCoro::Task<> task)
{
    // Read when the task fails, not now: the reporter may be installed after the launch.
    launchTask(context, std::move(task),
               [](const ErrorReply &failure) { report(installedReporter(), failure); });
}

} // namespace kiv
