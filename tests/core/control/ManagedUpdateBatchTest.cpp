// The update batch with actions the test holds open and releases, so every state between enqueue
// and the end of a job can be looked at.
#include "core/control/ManagedUpdateBatch.h"

#include <memory>

#include <qcoro/qcorotimer.h>

#include <gtest/gtest.h>

#include "core/foundation/CancellationError.h"
#include "core/foundation/KIVError.h"
#include "support/EventWait.h"

namespace kiv {
namespace {

using namespace Qt::StringLiterals;
using State = ManagedUpdateBatch::State;
using Kind = State::Kind;
using test::awaitWithin;
using test::waitUntil;

/// What the actions of one test saw and how the test lets them end.
struct Script
{
    QStringList started;
    std::map<QString, QString> endings; ///< id -> "ok", "fail" or "cancel"
};

/// Waits until the test decides how the job ends. It does not look at the batch's cancellation:
/// an update that is under way finishes, as a real one may.
QCoro::Task<> held(std::shared_ptr<Script> script, QString id)
{
    script->started << id;
    while (true) {
        const auto ending = script->endings.find(id);
        if (ending != script->endings.end()) {
            if (ending->second == u"fail") {
                throw KIVError(u"PHP 8.5.12 could not be downloaded."_s);
            }
            if (ending->second == u"cancel") {
                throw CancellationError();
            }
            co_return;
        }
        co_await QCoro::sleepFor(std::chrono::milliseconds(5));
    }
}

class ManagedUpdateBatchTest : public testing::Test
{
protected:
    void enqueue(const QString &id, std::optional<QString> skip = std::nullopt)
    {
        m_batch.enqueue(
            id,
            [this, id, skip] {
                m_skipTests << id;
                return skip;
            },
            [script = m_script, id](CancellationToken) { return held(script, id); });
    }
    Kind kind(const QString &id) const { return m_batch.states().at(id).kind; }
    void finish(const QString &id, const QString &how = u"ok"_s) { m_script->endings[id] = how; }

    std::shared_ptr<Script> m_script = std::make_shared<Script>();
    QStringList m_skipTests;
    ManagedUpdateBatch m_batch;
};

TEST_F(ManagedUpdateBatchTest, RunsJobsOneAtATimeInQueueOrder)
{
    enqueue(u"A"_s);
    enqueue(u"B"_s, u"Excluded by the user."_s);
    enqueue(u"C"_s);
    enqueue(u"C"_s); // already queued: nothing changes
    EXPECT_EQ(kind(u"A"_s), Kind::queued) << "enqueue returns before the job starts";
    EXPECT_TRUE(m_batch.isBusy());
    ASSERT_TRUE(waitUntil([&] { return m_script->started.size() == 1; }));
    EXPECT_EQ(m_batch.activeID(), u"A"_s);
    EXPECT_EQ(m_skipTests, QStringList{u"A"_s}) << "a skip test runs only when its job is next";

    finish(u"A"_s, u"fail"_s);
    ASSERT_TRUE(waitUntil([&] { return m_script->started.size() == 2; }));
    EXPECT_EQ(m_batch.states().at(u"B"_s), State::skipped(u"Excluded by the user."_s));
    EXPECT_EQ(m_batch.activeID(), u"C"_s);
    finish(u"C"_s, u"cancel"_s);
    awaitWithin(m_batch.wait());

    EXPECT_EQ(m_script->started, (QStringList{u"A"_s, u"C"_s}));
    EXPECT_EQ(m_batch.states().at(u"A"_s), State::failed(u"PHP 8.5.12 could not be downloaded."_s));
    EXPECT_EQ(kind(u"C"_s), Kind::cancelled) << "a cancellation error counts as cancelled without a cancel";
    EXPECT_FALSE(m_batch.isBusy());
    EXPECT_FALSE(m_batch.activeID());

    // A finished job may be queued again; a fresh worker runs it.
    m_script->endings.erase(u"A"_s);
    enqueue(u"A"_s);
    EXPECT_EQ(kind(u"A"_s), Kind::queued);
    ASSERT_TRUE(waitUntil([&] { return m_script->started.size() == 3; }));
    finish(u"A"_s);
    awaitWithin(m_batch.wait());
    EXPECT_EQ(kind(u"A"_s), Kind::completed);
}

TEST_F(ManagedUpdateBatchTest, AJobThatFinishedDuringACancelCountsAsCompleted)
{
    enqueue(u"B"_s);
    enqueue(u"C"_s);
    ASSERT_TRUE(waitUntil([&] { return m_script->started.size() == 1; }));

    bool cancelled = false;
    QCoro::Task<> cancelling = [](ManagedUpdateBatch &batch, bool &done) -> QCoro::Task<> {
        co_await batch.cancelAndWait();
        done = true;
    }(m_batch, cancelled);
    EXPECT_TRUE(m_batch.isCancelling());
    EXPECT_EQ(kind(u"C"_s), Kind::cancelled) << "a queued job is cancelled at once";
    enqueue(u"D"_s);
    EXPECT_FALSE(m_batch.states().contains(u"D"_s)) << "nothing is queued while cancelling";

    finish(u"B"_s); // the update itself went through
    ASSERT_TRUE(waitUntil([&] { return cancelled; }));
    EXPECT_EQ(kind(u"B"_s), Kind::completed);
    EXPECT_FALSE(m_batch.isCancelling());
    EXPECT_EQ(m_script->started, QStringList{u"B"_s});

    const std::map<QString, State> before = m_batch.states();
    awaitWithin(m_batch.cancelAndWait()); // idle: returns at once, changes nothing
    EXPECT_EQ(m_batch.states(), before);
}

} // namespace
} // namespace kiv
