#include "app/support/Launch.h"

#include <QDebug>

#include "core/foundation/TaskLaunch.h"

namespace kiv {

namespace {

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

} // namespace kiv
