#include "core/foundation/NextSignal.h"

#include <chrono>
#include <memory>
#include <optional>
#include <vector>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QObject>
#include <QPointer>

#include <qcoro/qcorotask.h>

#include <gtest/gtest.h>

#include "support/EventWait.h"

namespace kiv {
namespace {

using namespace std::chrono_literals;

// A signal sent twice in one turn reaches the waiter once: the second queued delivery neither
// wakes the wait that follows in the same coroutine early nor touches a coroutine that has ended.
TEST(NextSignal, ASignalSentTwiceInOneTurnWakesTheWaiterOnceAndNothingAfterIt)
{
    QObject sender;
    std::vector<bool> results;
    qint64 secondWait = 0;
    bool ended = false;
    const auto waiter = [](QObject *object, std::vector<bool> *seen, qint64 *waited,
                           bool *done) -> QCoro::Task<> {
        seen->push_back(co_await NextSignal(object, &QObject::objectNameChanged));
        QElapsedTimer clock;
        clock.start();
        seen->push_back(co_await NextSignal(object, &QObject::objectNameChanged, 200ms));
        *waited = clock.elapsed();
        *done = true;
    };
    const QCoro::Task<> first = waiter(&sender, &results, &secondWait, &ended);
    sender.setObjectName(QStringLiteral("a"));
    sender.setObjectName(QStringLiteral("b"));
    ASSERT_TRUE(test::waitUntil([&] { return ended; }));
    EXPECT_EQ(results, (std::vector<bool>{true, false}));
    // A limit never passes early by more than a coarse timer's 5%; a stale wake comes at once.
    EXPECT_GE(secondWait, 150) << "the second delivery woke the wait that followed";

    // The coroutine ends at its first wake; the second delivery comes after its frame is gone.
    const auto once = [](QObject *object, bool *done) -> QCoro::Task<> {
        co_await NextSignal(object, &QObject::objectNameChanged);
        *done = true;
    };
    bool woken = false;
    const QCoro::Task<> second = once(&sender, &woken);
    sender.setObjectName(QStringLiteral("c"));
    sender.setObjectName(QStringLiteral("d"));
    ASSERT_TRUE(test::waitUntil([&] { return woken; }));
    QCoreApplication::processEvents();
}

TEST(NextSignal, ALimitOrAGoneObjectEndsTheWaitWithoutTheSignal)
{
    auto sender = std::make_unique<QObject>();
    std::optional<bool> timed;
    const QCoro::Task<> limited = [](QObject *object, std::optional<bool> *result) -> QCoro::Task<> {
        *result = co_await NextSignal(object, &QObject::objectNameChanged, 20ms);
    }(sender.get(), &timed);
    ASSERT_TRUE(test::waitUntil([&] { return timed.has_value(); }));
    EXPECT_FALSE(*timed);

    const QPointer<QObject> gone(sender.get());
    sender.reset();
    std::optional<bool> absent;
    const auto waitOnGone = [](QPointer<QObject> object, std::optional<bool> *result) -> QCoro::Task<> {
        *result = co_await NextSignal(object.data(), &QObject::objectNameChanged);
    };
    const QCoro::Task<> onGone = waitOnGone(gone, &absent);
    ASSERT_TRUE(absent.has_value()) << "an object already gone ends the wait at once";
    EXPECT_FALSE(*absent);
}

} // namespace
} // namespace kiv
