#include "core/foundation/DeleteInBackground.h"

#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "support/EventWait.h"

namespace kiv {
namespace {

/// Records the thread that destroyed it.
struct Recorder
{
    std::atomic<std::thread::id> *destroyedOn = nullptr;
    ~Recorder() { destroyedOn->store(std::this_thread::get_id()); }
};

TEST(DeleteInBackground, FreesOnAnotherThreadThanTheOwners)
{
    std::atomic<std::thread::id> destroyedOn{};
    {
        BackgroundDeleted<Recorder> owned(new Recorder{&destroyedOn});
    }
    ASSERT_TRUE(test::waitUntil([&] { return destroyedOn.load() != std::thread::id(); }));
    EXPECT_NE(destroyedOn.load(), std::this_thread::get_id());
}

} // namespace
} // namespace kiv
