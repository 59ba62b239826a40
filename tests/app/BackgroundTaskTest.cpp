#include "app/model/BackgroundTask.h"

#include <QCoreApplication>
#include <QString>
#include <QStringList>
#include <gtest/gtest.h>

#include "core/foundation/CancellationError.h"
#include "core/foundation/CancellationToken.h"
#include "core/foundation/KIVError.h"
#include "support/EventWait.h"

using namespace Qt::StringLiterals;

namespace kiv {
namespace {

QStringList *capturedWarnings = nullptr;

void captureWarning(QtMsgType type, const QMessageLogContext &, const QString &message)
{
    if (type == QtWarningMsg && capturedWarnings) {
        capturedWarnings->append(message);
    }
}

QCoro::Task<> failWith(std::exception_ptr failure)
{
    std::rethrow_exception(failure);
    co_return;
}

TEST(BackgroundTask, AFailureThatEscapesABodyIsLoggedWithItsSentenceAndACancellationIsNot)
{
    QStringList warnings;
    capturedWarnings = &warnings;
    const QtMessageHandler previous = qInstallMessageHandler(captureWarning);
    BackgroundTask task;
    task.add([](CancellationToken) { return failWith(std::make_exception_ptr(CancellationError())); });
    task.add([](CancellationToken) {
        return failWith(std::make_exception_ptr(KIVError(u"The disk is full."_s)));
    });
    const bool ended = test::waitUntil([&] { return !task.isActive(); });
    qInstallMessageHandler(previous);
    capturedWarnings = nullptr;

    ASSERT_TRUE(ended);
    EXPECT_EQ(warnings, QStringList{u"Background work failed: The disk is full."_s});
}

} // namespace
} // namespace kiv
