// The line any run shows on a page: its progress as the run says it, Cancel pulling the run's own
// cancellation, the failure's sentence or the cancellation once it is over, and one `finished`
// a run, from the run it follows now only.
#include "app/support/RunLine.h"

#include <optional>
#include <ostream>

#include <QLabel>
#include <QPushButton>
#include <QSignalSpy>
#include <QTest>
#include <QTimer>

#include <gtest/gtest.h>

#include "WidgetLookup.h"
#include "app/support/BusyLine.h"
#include "app/support/ErrorLine.h"
#include "core/foundation/KIVError.h"
#include "core/foundation/NextSignal.h"
#include "core/foundation/Run.h"
#include "support/EventWait.h"
#include "support/RunWait.h"

namespace kiv {
namespace {

using namespace Qt::StringLiterals;

/// A run that says its line, then waits for the test to let it end, with `failure` if one is set.
class HeldRun final : public Run
{
public:
    explicit HeldRun(std::optional<QString> failure = std::nullopt)
        : m_failure(std::move(failure))
    {
        m_gate.setSingleShot(true);
    }

    void release() { m_gate.start(0); }

private:
    QCoro::Task<> work() override
    {
        setProgressText(u"Starting blog…"_s);
        co_await NextSignal(&m_gate, &QTimer::timeout);
        cancellation().throwIfCancelled();
        if (m_failure) {
            throw KIVError(*m_failure);
        }
    }

    std::optional<QString> m_failure;
    QTimer m_gate;
};

struct LineShows
{
    QString progress; ///< empty while the progress line is hidden
    QString failure;  ///< empty while the failure line is hidden
    bool cancelled = false;

    friend bool operator==(const LineShows &, const LineShows &) = default;
    friend std::ostream &operator<<(std::ostream &out, const LineShows &shown)
    {
        return out << '"' << shown.progress.toStdString() << "\" / \"" << shown.failure.toStdString()
                   << "\" / cancelled " << shown.cancelled;
    }
};

LineShows lineShows(const RunLine &line)
{
    const auto *progress = test::find<BusyLine>(line, u"runProgress"_s);
    const auto *failure = test::find<ErrorLine>(line, u"runFailure"_s);
    return {
        .progress = progress->isHidden() ? QString() : progress->text(),
        .failure = failure->isHidden() ? QString() : failure->message(),
        .cancelled = !test::find<QLabel>(line, u"runCancelled"_s)->isHidden(),
    };
}

TEST(RunLine, ShowsWhatTheRunSaysThenItsFailureOrCancellationAndFinishesOnce)
{
    struct Case
    {
        const char *label;
        std::optional<QString> failure;
        bool cancelled; ///< by the line's Cancel button
        LineShows ended;
    };
    const QString refused = u"The tunnel was refused."_s;
    const Case cases[] = {
        {"succeeded", std::nullopt, false, {}},
        {"failed", refused, false, {.failure = refused}},
        {"cancelled", std::nullopt, true, {.cancelled = true}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        RunLine line;
        line.setCancellable(true);
        line.setWaitingText(u"Preparing blog…"_s);
        QSignalSpy finished(&line, &RunLine::finished);
        const auto run = std::make_shared<HeldRun>(c.failure);
        line.follow(run);
        EXPECT_EQ(lineShows(line), LineShows{.progress = u"Preparing blog…"_s})
            << "the run has said nothing yet";

        QCoro::Task<> running = run->run();
        EXPECT_EQ(lineShows(line), LineShows{.progress = u"Starting blog…"_s});
        if (c.cancelled) {
            QTest::mouseClick(test::find<QPushButton>(line, u"busyCancel"_s), Qt::LeftButton);
            EXPECT_TRUE(run->cancellation().isCancelled());
        }
        run->release();
        test::awaitWithin(std::move(running));

        EXPECT_EQ(lineShows(line), c.ended);
        EXPECT_EQ(finished.count(), 1);
        EXPECT_EQ(test::awaitRun(*run).cancelled, c.cancelled) << "the line shows the run's own outcome";
        EXPECT_EQ(finished.count(), 1) << "a finished run is not finished again";
    }
}

TEST(RunLine, FollowsOnlyItsLatestRunAndLeavesAFailureToThePageThatSaysItItself)
{
    RunLine line;
    QSignalSpy finished(&line, &RunLine::finished);
    const auto first = std::make_shared<HeldRun>(u"The first one failed."_s);
    line.follow(first);
    QCoro::Task<> firstRunning = first->run();

    const auto second = std::make_shared<HeldRun>(u"The second one failed."_s);
    line.follow(second);
    first->release();
    test::awaitWithin(std::move(firstRunning));
    EXPECT_EQ(finished.count(), 0) << "a run no longer followed";
    EXPECT_EQ(lineShows(line), LineShows{}) << "the second run has not started";

    second->release();
    test::awaitRun(*second);
    EXPECT_EQ(finished.count(), 1);
    EXPECT_EQ(lineShows(line), LineShows{.failure = u"The second one failed."_s});

    line.setShowsOutcome(false);
    EXPECT_EQ(lineShows(line), LineShows{});
    line.setShowsOutcome(true);
    line.clear();
    EXPECT_EQ(lineShows(line), LineShows{}) << "cleared";

    // A run that has finished already shows its outcome at once.
    line.follow(second);
    EXPECT_EQ(lineShows(line), LineShows{.failure = u"The second one failed."_s});
    EXPECT_EQ(finished.count(), 1);
}

} // namespace
} // namespace kiv
