// Work run on a pool thread and awaited: its result reaches the awaiting coroutine moved, never
// copied (a scan's result holds maps of thousands of entries, and the copy would be made on the
// main thread), and what it throws arrives unchanged.
#include "core/foundation/BackgroundWork.h"

#include <memory>
#include <stdexcept>

#include <gtest/gtest.h>

#include "core/foundation/SyncWait.h"

namespace kiv {
namespace {

/// Counts its copies; moves are free.
struct Counted
{
    Counted() = default;
    explicit Counted(int *copies)
        : copies(copies)
    {}
    Counted(const Counted &other)
        : copies(other.copies)
    {
        ++*copies;
    }
    Counted &operator=(const Counted &other)
    {
        copies = other.copies;
        ++*copies;
        return *this;
    }
    Counted(Counted &&) noexcept = default;
    Counted &operator=(Counted &&) noexcept = default;
    ~Counted() = default;
    int *copies = nullptr;
};

TEST(BackgroundWork, HandsTheResultOverWithoutACopy)
{
    int copies = 0;
    const Counted counted = syncWait(runInBackground([&copies] { return Counted(&copies); }));
    EXPECT_EQ(counted.copies, &copies);
    EXPECT_EQ(copies, 0);

    const std::unique_ptr<int> moveOnly = syncWait(runInBackground([] { return std::make_unique<int>(7); }));
    ASSERT_NE(moveOnly, nullptr);
    EXPECT_EQ(*moveOnly, 7);
}

TEST(BackgroundWork, RethrowsWhatTheWorkThrewUnchanged)
{
    try {
        syncWait(runInBackground([]() -> int { throw std::out_of_range("no such entry"); }));
        FAIL() << "the work's exception was not rethrown";
    } catch (const std::out_of_range &error) {
        EXPECT_STREQ(error.what(), "no such entry");
    }
    EXPECT_THROW(syncWait(runInBackground([] { throw std::runtime_error("void work"); })),
                 std::runtime_error);
}

} // namespace
} // namespace kiv
