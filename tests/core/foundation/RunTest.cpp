#include "core/foundation/Run.h"

#include <functional>
#include <optional>
#include <stdexcept>
#include <vector>

#include <QCoreApplication>
#include <QString>
#include <QTimer>

#include <qcoro/qcorotask.h>
#include <qcoro/qcorotimer.h>

#include <gtest/gtest.h>

#include "core/foundation/CancellationError.h"
#include "core/foundation/KIVError.h"
#include "support/EventWait.h"

namespace kiv {
namespace {

using namespace Qt::StringLiterals;

/// A run whose work is handed in, recording what the contract lets it see.
class ProbeRun final : public Run
{
public:
    using Work = std::function<QCoro::Task<>(ProbeRun &run)>;

    ProbeRun(Work work, CancellationToken cancel = {})
        : Run(std::move(cancel))
        , m_work(std::move(work))
    {}

    void say(const QString &text) { setProgressText(text); }

    int works = 0;
    std::optional<RunOutcome> settled;
    bool finishedWhenSettled = true;

private:
    QCoro::Task<> work() override
    {
        ++works;
        co_await m_work(*this);
    }
    void settle(const RunOutcome &outcome) override
    {
        settled = outcome;
        finishedWhenSettled = isFinished();
    }

    Work m_work;
};

QCoro::Task<> later()
{
    QTimer timer;
    timer.start(10);
    co_await timer;
}

// Whatever the work does, `run()` returns without throwing, and the outcome says which way it
// ended: a thrown failure becomes its sentence, a cancellation is never a failure. A caller that
// passes the end on gets the failure as it was thrown.
TEST(Run, TheWorksEndBecomesOneOutcomeAndRunNeverThrows)
{
    struct Case
    {
        const char *label;
        bool cancelFirst;
        ProbeRun::Work work;
        RunOutcome outcome;
        QString passedOn;
    };
    const QString refused = u"The folder is not writable."_s;
    const Case cases[] = {
        {"done", false, [](ProbeRun &) -> QCoro::Task<> { co_await later(); }, {}, u"ok"_s},
        {"a refusal is its sentence",
         false,
         [refused](ProbeRun &) -> QCoro::Task<> {
             co_await later();
             throw KIVError(refused);
         },
         {.failure = refused, .cancelled = false},
         refused},
        {"an unforeseen failure still has a sentence",
         false,
         [](ProbeRun &) -> QCoro::Task<> {
             co_await later();
             throw std::runtime_error("disk on fire");
         },
         {.failure = u"disk on fire"_s, .cancelled = false},
         u"disk on fire"_s},
        {"a cancellation",
         false,
         [](ProbeRun &) -> QCoro::Task<> {
             co_await later();
             throw CancellationError();
         },
         {.failure = std::nullopt, .cancelled = true},
         u"cancelled"_s},
        {"a failure once cancelled counts as the cancellation",
         true,
         [refused](ProbeRun &) -> QCoro::Task<> {
             co_await later();
             throw KIVError(refused);
         },
         {.failure = std::nullopt, .cancelled = true},
         u"cancelled"_s},
        {"what a cancelled run found meanwhile is dropped",
         true,
         [](ProbeRun &) -> QCoro::Task<> { co_await later(); },
         {.failure = std::nullopt, .cancelled = true},
         u"cancelled"_s},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        ProbeRun run(c.work);
        if (c.cancelFirst) {
            run.cancel();
        }
        EXPECT_EQ(run.outcome(), std::nullopt);
        EXPECT_EQ(test::outcome([&] { test::awaitWithin(run.run()); }), u"ok"_s) << "run() threw";
        ASSERT_TRUE(run.outcome());
        EXPECT_EQ(*run.outcome(), c.outcome);
        EXPECT_EQ(run.outcome()->succeeded(), !c.outcome.failure && !c.outcome.cancelled);
        EXPECT_TRUE(run.isFinished());
        EXPECT_EQ(test::outcome([&] { run.throwIfEndedEarly(); }), c.passedOn);
    }
    ProbeRun unforeseen([](ProbeRun &) -> QCoro::Task<> {
        co_await later();
        throw std::runtime_error("disk on fire");
    });
    test::awaitWithin(unforeseen.run());
    EXPECT_THROW(unforeseen.throwIfEndedEarly(), std::runtime_error) << "passed on as it was thrown";
}

// The progress line moves with one signal; `finished` comes once, after the run has settled its
// own state, and a second `run()` waits for the first instead of working again.
TEST(Run, ProgressMovesWithOneSignalAndTheRunFinishesOnceWithItsStateSettled)
{
    ProbeRun run([](ProbeRun &self) -> QCoro::Task<> {
        self.say(u"Copying files…"_s);
        self.say(u"Copying files…"_s);
        co_await later();
        self.say(u"Starting the site…"_s);
        co_await later();
    });
    std::vector<QString> lines;
    int finished = 0;
    QObject::connect(&run, &ProbeRun::progressChanged, &run, [&] { lines.push_back(run.progressText()); });
    QObject::connect(&run, &ProbeRun::finished, &run, [&] {
        ++finished;
        EXPECT_TRUE(run.outcome()) << "the outcome is known when finished arrives";
    });

    bool waited = false;
    bool secondReturned = false;
    const auto waiter = [](ProbeRun *r, bool *done) -> QCoro::Task<> {
        co_await r->wait();
        *done = true;
    };
    const auto second = [](ProbeRun *r, bool *done) -> QCoro::Task<> {
        co_await r->run();
        *done = r->isFinished();
    };
    const QCoro::Task<> waiting = waiter(&run, &waited);
    QCoro::Task<> first = run.run();
    const QCoro::Task<> again = second(&run, &secondReturned);
    test::awaitWithin(std::move(first));
    ASSERT_TRUE(test::waitUntil([&] { return waited && secondReturned; }));
    test::awaitWithin(run.run());
    test::awaitWithin(run.wait());

    EXPECT_EQ(lines, (std::vector<QString>{u"Copying files…"_s, u"Starting the site…"_s, QString()}))
        << "a repeated line is no move, and a finished run shows none";
    EXPECT_EQ(finished, 1);
    EXPECT_EQ(run.works, 1);
    ASSERT_TRUE(run.settled);
    EXPECT_TRUE(run.settled->succeeded());
    EXPECT_FALSE(run.finishedWhenSettled) << "settled before finished is sent";
}

} // namespace
} // namespace kiv
