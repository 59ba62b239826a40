// The connect wizard's one running operation: which operation a cancel reaches and which end
// counts, whichever step began it.
#include "app/views/databases/ExternalDatabaseWizardOperation.h"

#include <stdexcept>

#include <gtest/gtest.h>

namespace kiv {
namespace {

TEST(ExternalDatabaseWizardOperation, CancelReachesTheRunningOperationAndOnlyItsOwnEndEndsIt)
{
    ExternalDatabaseWizardOperation operation;
    EXPECT_FALSE(operation.isRunning());
    EXPECT_EQ(operation.ended(), nullptr);
    operation.cancel(); // nothing runs: nothing to reach

    const ExternalDatabaseWizardOperation::Handle first = operation.begin();
    EXPECT_TRUE(operation.isRunning());
    EXPECT_EQ(operation.ended(), first.ended);
    operation.cancel();
    EXPECT_TRUE(first.cancel.isCancelled());
    EXPECT_TRUE(operation.isRunning()) << "a cancelled operation runs until its task ends it";

    // Abandoned, the first one's late end must not end the operation begun after it.
    operation.abandon();
    EXPECT_FALSE(operation.isRunning());
    const ExternalDatabaseWizardOperation::Handle second = operation.begin();
    EXPECT_FALSE(second.cancel.isCancelled()) << "a new operation has a cancellation of its own";
    operation.end(first);
    EXPECT_TRUE(operation.isRunning());
    EXPECT_EQ(operation.ended(), second.ended);
    operation.end(second);
    EXPECT_FALSE(operation.isRunning());
}

TEST(ExternalDatabaseWizardOperation, TheEndMarkIsSetWhenTheTasksFrameGoesHoweverItEnds)
{
    ExternalDatabaseWizardOperation operation;
    const ExternalDatabaseWizardOperation::Handle handle = operation.begin();
    try {
        const ExternalDatabaseWizardOperation::EndMark mark{handle.ended};
        EXPECT_FALSE(*handle.ended);
        throw std::runtime_error("the task failed");
    } catch (const std::runtime_error &) {
    }
    EXPECT_TRUE(*handle.ended);
    EXPECT_TRUE(operation.isRunning()) << "the mark tells the clean-up; the step still ends the operation";
}

} // namespace
} // namespace kiv
