#include <system_error>

#include <QTimer>

#include <qcoro/qcorotimer.h>

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/foundation/CancellationError.h"
#include "core/foundation/KIVError.h"
#include "support/EventWait.h"
#include "support/QtMessageGuard.h"

namespace kiv {
namespace {

QCoro::Task<int> answerLater(int milliseconds)
{
    QTimer timer;
    timer.setSingleShot(true);
    timer.start(milliseconds);
    co_await qCoro(timer).waitForTimeout();
    co_return 42;
}

QCoro::Task<> failLater()
{
    co_await answerLater(1);
    throw KIVError(QStringLiteral("The catalogue is damaged."));
}

TEST(QtMessageGuard, AWarningFailsTheRunningTest)
{
    EXPECT_NONFATAL_FAILURE(qWarning("QObject: a deliberate warning"), "a deliberate warning");
    EXPECT_NONFATAL_FAILURE(qCritical("a deliberate critical message"), "deliberate critical");
    qDebug("debug output is only output");
}

TEST(EventWait, OutcomeNamesEachKindOfEnding)
{
    struct Case
    {
        const char *label;
        std::function<void()> operation;
        QString expected;
    };
    const Case cases[] = {
        {"success", [] {}, QStringLiteral("ok")},
        {"our own error", [] { throw KIVError(QStringLiteral("Port 3306 is in use.")); },
         QStringLiteral("Port 3306 is in use.")},
        {"cancellation", [] { throw CancellationError(); }, QStringLiteral("cancelled")},
        {"platform error", [] { throw std::system_error(ENOENT, std::generic_category()); },
         QStringLiteral("system error")},
        {"malformed JSON", [] { const nlohmann::json parsed = nlohmann::json::parse("{"); }, QStringLiteral("json error")},
        {"another error keeps its text", [] { throw std::runtime_error("refused"); }, QStringLiteral("refused")},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        EXPECT_EQ(test::outcome(c.operation), c.expected);
    }
}

TEST(EventWait, AwaitsResultsAndErrorsOfTasks)
{
    EXPECT_EQ(test::awaitWithin(answerLater(20), std::chrono::seconds(10)), 42);
    EXPECT_EQ(test::awaitOutcome(failLater()), QStringLiteral("The catalogue is damaged."));
}

TEST(EventWaitDeathTest, AHungTaskEndsTheProgramAtItsDeadline)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(test::awaitWithin(answerLater(60'000), std::chrono::milliseconds(50)),
                testing::ExitedWithCode(1), "still running after 50 ms");
}

TEST(EventWait, TriggerFiresOnceWhenItsConditionHolds)
{
    int actions = 0;
    bool ready = false;
    const test::TriggerWhen trigger([&ready] { return ready; }, [&actions] { ++actions; });
    EXPECT_FALSE(test::waitUntil([&trigger] { return trigger.fired(); }, std::chrono::milliseconds(50)));
    ready = true;
    EXPECT_TRUE(test::waitUntil([&trigger] { return trigger.fired(); }));
    EXPECT_EQ(actions, 1);
}

} // namespace
} // namespace kiv
