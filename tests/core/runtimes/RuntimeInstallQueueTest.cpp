// The install queue with operations the test holds open and releases, so every state between
// enqueue and completion can be looked at.
#include "core/runtimes/RuntimeInstallQueue.h"

#include <memory>

#include <qcoro/qcorotimer.h>

#include <gtest/gtest.h>

#include "core/foundation/CancellationError.h"
#include "core/foundation/KIVError.h"
#include "support/EventWait.h"

namespace kiv {
namespace {

using Kind = RuntimeInstallQueue::Status::Kind;
using test::waitUntil;

RuntimeRelease node(const QString &version)
{
    RuntimeRelease release{RuntimeFamily::node, version, {}, u'v' + version};
    return release;
}

/// What the operations of one test saw and how the test lets them end.
struct Script
{
    QStringList started;
    std::map<QString, QString> endings; ///< version -> "ok" or "fail"
};

/// Waits until the test decides how this release ends, or until it is cancelled.
QCoro::Task<> held(std::shared_ptr<Script> script, RuntimeRelease release, CancellationToken cancel)
{
    script->started << release.version;
    while (true) {
        const auto ending = script->endings.find(release.version);
        if (ending != script->endings.end()) {
            if (ending->second == u"fail") {
                throw KIVError(QStringLiteral("Node.js could not be downloaded."));
            }
            co_return; // also after a cancel: an operation may return normally regardless
        }
        if (cancel.isCancelled()) {
            throw CancellationError();
        }
        co_await QCoro::sleepFor(std::chrono::milliseconds(5));
    }
}

class RuntimeInstallQueueTest : public testing::Test
{
protected:
    RuntimeInstallQueue::Operation operation()
    {
        return [script = m_script](RuntimeRelease release, CancellationToken cancel) {
            return held(script, std::move(release), std::move(cancel));
        };
    }
    Kind kind(const RuntimeRelease &release) const { return m_queue.status(release)->kind; }
    void finish(const RuntimeRelease &release, const QString &how = QStringLiteral("ok"))
    {
        m_script->endings[release.version] = how;
    }

    std::shared_ptr<Script> m_script = std::make_shared<Script>();
    bool m_ready = true;
    QString m_progress;
    RuntimeInstallQueue m_queue{[this] { return m_ready; }, [this] { return m_progress; }};
};

TEST_F(RuntimeInstallQueueTest, RunsReleasesOneAtATimeInEnqueueOrder)
{
    const RuntimeRelease a = node(QStringLiteral("22.11.0"));
    const RuntimeRelease b = node(QStringLiteral("20.18.0"));
    const RuntimeRelease c = node(QStringLiteral("23.3.0"));
    std::vector<std::pair<QString, Kind>> completions;
    m_queue.onCompletion = [&](const RuntimeRelease &release, const RuntimeInstallQueue::Status &status) {
        completions.emplace_back(release.version, status.kind);
    };
    EXPECT_TRUE(m_queue.enqueue(a, operation()));
    EXPECT_TRUE(m_queue.enqueue(b, operation()));
    EXPECT_FALSE(m_queue.enqueue(b, operation())) << "a waiting release is not queued twice";
    RuntimeRelease otherPackage = b;
    otherPackage.installIdentifier = QStringLiteral("v20.18.0-rebuilt");
    EXPECT_FALSE(m_queue.enqueue(otherPackage, operation())) << "nor another package of its version";
    EXPECT_EQ(m_queue.pendingRelease(otherPackage), b);
    EXPECT_TRUE(m_queue.enqueue(c, operation()));
    ASSERT_TRUE(waitUntil([&] { return m_script->started.size() == 1; }));

    EXPECT_EQ(m_queue.activeRelease(), a);
    EXPECT_EQ(kind(a), Kind::running);
    EXPECT_EQ(m_queue.position(a), std::nullopt);
    EXPECT_EQ(m_queue.position(b), 1);
    EXPECT_EQ(m_queue.position(c), 2);
    EXPECT_EQ(m_queue.pendingCount(), 3);
    EXPECT_EQ(m_queue.progress(a), "Applying runtime changes…");
    m_progress = QStringLiteral("Installing Node.js 22.11.0…");
    EXPECT_EQ(m_queue.progress(a), m_progress);
    EXPECT_EQ(m_queue.progress(b), "");

    finish(a);
    ASSERT_TRUE(waitUntil([&] { return m_script->started.size() == 2; }));
    EXPECT_EQ(m_queue.activeRelease(), b);
    EXPECT_EQ(m_queue.position(c), 1);
    finish(b, QStringLiteral("fail"));
    ASSERT_TRUE(waitUntil([&] { return m_script->started.size() == 3; }))
        << "a failure never stops the others";
    finish(c);
    ASSERT_TRUE(waitUntil([&] { return !m_queue.isBusy(); }));

    EXPECT_EQ(m_script->started, (QStringList{"22.11.0", "20.18.0", "23.3.0"}));
    EXPECT_EQ(*m_queue.status(b), RuntimeInstallQueue::Status::failed("Node.js could not be downloaded."));
    const std::vector<std::pair<QString, Kind>> expected{
        {"22.11.0", Kind::completed}, {"20.18.0", Kind::failed}, {"23.3.0", Kind::completed}};
    EXPECT_EQ(completions, expected);
    EXPECT_FALSE(m_queue.pendingRelease(a));
    EXPECT_FALSE(m_queue.status(node(QStringLiteral("18.0.0"))));

    // A failed release asked for again moves to the end and runs once more.
    m_script->endings.erase(b.version);
    EXPECT_TRUE(m_queue.enqueue(b, operation()));
    ASSERT_TRUE(waitUntil([&] { return m_script->started.size() == 4; }));
    finish(b);
    ASSERT_TRUE(waitUntil([&] { return kind(b) == Kind::completed; }));
}

TEST_F(RuntimeInstallQueueTest, EnqueueReturnsBeforeTheRequestStarts)
{
    const RuntimeRelease a = node(QStringLiteral("22.11.0"));
    finish(a); // an operation that ends without ever suspending
    int completions = 0;
    m_queue.onCompletion = [&](const RuntimeRelease &, const RuntimeInstallQueue::Status &) {
        ++completions;
    };
    EXPECT_TRUE(m_queue.enqueue(a, operation()));
    EXPECT_EQ(kind(a), Kind::queued);
    EXPECT_EQ(m_queue.position(a), 1);
    EXPECT_TRUE(m_script->started.isEmpty());
    EXPECT_EQ(completions, 0);
    ASSERT_TRUE(waitUntil([&] { return kind(a) == Kind::completed; }));
    EXPECT_EQ(completions, 1);
}

TEST_F(RuntimeInstallQueueTest, CancelsAWaitingReleaseAtOnceAndARunningOneThroughItsOperation)
{
    const RuntimeRelease a = node(QStringLiteral("22.11.0"));
    const RuntimeRelease b = node(QStringLiteral("20.18.0"));
    const RuntimeRelease c = node(QStringLiteral("23.3.0"));
    int completions = 0;
    m_queue.onCompletion = [&](const RuntimeRelease &, const RuntimeInstallQueue::Status &) {
        ++completions;
    };
    m_queue.enqueue(a, operation());
    m_queue.enqueue(b, operation());
    m_queue.enqueue(c, operation());
    ASSERT_TRUE(waitUntil([&] { return m_script->started.size() == 1; }));

    m_queue.cancel(b);
    EXPECT_EQ(kind(b), Kind::cancelled);
    EXPECT_EQ(completions, 0) << "a waiting release that is cancelled reports no completion";
    EXPECT_EQ(m_queue.position(c), 1);

    // The operation ignores the cancel and returns normally: the release still ends cancelled.
    m_queue.cancel(a);
    EXPECT_EQ(kind(a), Kind::cancelling);
    EXPECT_EQ(m_queue.progress(a), "Cancelling and restoring…");
    finish(a);
    ASSERT_TRUE(waitUntil([&] { return m_script->started.size() == 2; }));
    EXPECT_EQ(kind(a), Kind::cancelled);
    EXPECT_EQ(m_script->started.last(), c.version) << "the cancelled waiter was skipped";
    finish(c);
    ASSERT_TRUE(waitUntil([&] { return !m_queue.isBusy(); }));
    EXPECT_EQ(completions, 2);
}

TEST_F(RuntimeInstallQueueTest, CancelAllStopsEverythingAndALaterRequestStillRuns)
{
    const RuntimeRelease a = node(QStringLiteral("22.11.0"));
    const RuntimeRelease b = node(QStringLiteral("20.18.0"));
    const RuntimeRelease c = node(QStringLiteral("23.3.0"));
    m_queue.enqueue(a, operation());
    m_queue.enqueue(b, operation());
    m_queue.enqueue(c, operation());
    ASSERT_TRUE(waitUntil([&] { return m_script->started.size() == 1; }));
    // The running operation notices the cancel only on its next poll, so the request below
    // arrives while it is still ending.
    m_queue.cancelAll();
    EXPECT_EQ(kind(a), Kind::cancelling);
    EXPECT_EQ(kind(b), Kind::cancelled);
    EXPECT_EQ(kind(c), Kind::cancelled);
    const RuntimeRelease d = node(QStringLiteral("24.0.0"));
    EXPECT_TRUE(m_queue.enqueue(d, operation()));
    ASSERT_TRUE(waitUntil([&] { return kind(a) == Kind::cancelled; }));
    ASSERT_TRUE(waitUntil([&] { return m_script->started.size() == 2; }))
        << "a request made after cancel-all runs once the cancelled one has ended";
    EXPECT_EQ(m_script->started.last(), d.version);

    test::awaitWithin(m_queue.cancelAndWait(), std::chrono::seconds(10));
    EXPECT_EQ(kind(d), Kind::cancelled);
    EXPECT_EQ(m_queue.pendingCount(), 0);
    EXPECT_EQ(m_script->started.size(), 2);
}

TEST_F(RuntimeInstallQueueTest, StartsNothingUntilReadyAndKeepsTheEnqueuedClassification)
{
    m_ready = false;
    RuntimeRelease update = node(QStringLiteral("22.11.0"));
    update.isUpdate = true;
    update.updateFromVersion = QStringLiteral("22.10.0");
    m_queue.enqueue(update, operation());
    EXPECT_FALSE(waitUntil([&] { return !m_script->started.isEmpty(); }, std::chrono::milliseconds(300)));
    EXPECT_EQ(m_queue.position(update), 1);
    m_ready = true;
    ASSERT_TRUE(waitUntil([&] { return m_script->started.size() == 1; }));
    finish(update);
    ASSERT_TRUE(waitUntil([&] { return !m_queue.isBusy(); }));

    RuntimeRelease reclassified = update;
    reclassified.isUpdate = false;
    reclassified.isInstalled = true;
    reclassified.updateFromVersion.reset();
    const RuntimeRelease shown = m_queue.requestedRelease(reclassified);
    EXPECT_TRUE(shown.isUpdate);
    EXPECT_EQ(shown.updateFromVersion, "22.10.0");
    EXPECT_TRUE(shown.isInstalled);
}

} // namespace
} // namespace kiv
