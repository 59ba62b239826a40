#include "core/foundation/CancellationToken.h"

#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "core/foundation/CancellationError.h"

namespace kiv {
namespace {

TEST(CancellationToken, CopiesShareOneStateAndCallbacksRunOnce)
{
    CancellationToken token;
    const CancellationToken copy = token;
    int calls = 0;
    const auto registration = copy.onCancel([&calls] { ++calls; });
    EXPECT_NO_THROW(token.throwIfCancelled());
    copy.cancel();
    token.cancel();
    EXPECT_TRUE(token.isCancelled());
    EXPECT_EQ(calls, 1);
    EXPECT_THROW(token.throwIfCancelled(), CancellationError);
}

TEST(CancellationToken, RegisteringOnACancelledTokenRunsAtOnceAndDroppedRegistrationsNeverRun)
{
    CancellationToken token;
    int dropped = 0;
    {
        const auto registration = token.onCancel([&dropped] { ++dropped; });
    }
    token.cancel();
    EXPECT_EQ(dropped, 0);
    int late = 0;
    const auto registration = token.onCancel([&late] { ++late; });
    EXPECT_EQ(late, 1);
}

TEST(CancellationToken, UnregisteringWaitsForACallbackRunningOnAnotherThread)
{
    CancellationToken token;
    std::atomic<bool> entered = false;
    std::atomic<bool> finished = false;
    auto registration = std::make_unique<CancellationToken::Registration>(token.onCancel([&] {
        entered = true;
        // Not a synchronisation: the pause keeps the callback running while the registration is
        // dropped. A shorter pause can only let a broken wait pass, never fail a correct one.
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        finished = true;
    }));
    std::thread canceller([&token] { token.cancel(); });
    while (!entered) {
        std::this_thread::yield();
    }
    registration.reset();
    EXPECT_TRUE(finished);
    canceller.join();
}

} // namespace
} // namespace kiv
