#include "core/routing/LocalRoutingSetupRun.h"

#include <QTemporaryDir>

#include <gtest/gtest.h>

#include "core/foundation/CancellationError.h"
#include "core/foundation/KIVError.h"
#include "core/routing/LocalRoutingManager.h"
#include "core/sites/SiteManager.h"
#include "support/EventWait.h"
#include "support/LoopbackPorts.h"
#include "support/RunWait.h"
#include "support/TestEnvironment.h"

namespace kiv {
namespace {

using namespace Qt::StringLiterals;
using Change = LocalRoutingSetupRun::Change;
using Step = LocalRoutingSetupRun::Step;

const QString missingTool =
    u"KIV needs caddy to serve this site. Install the system package “caddy”, then try again."_s;

QCoro::Task<> checkTools(bool missing)
{
    if (missing) {
        throw KIVError(missingTool);
    }
    co_return;
}

QCoro::Task<> nothing()
{
    co_return;
}

/// A routing manager without a helper, whose helper operations are refused, over a data root of
/// its own; the app's two pieces of work are recorded, the tools' check refuses when asked to.
struct Scene
{
    test::TemporaryDataRoot root;
    QTemporaryDir temporary;
    test::ScopedEnvironmentVariable tmpdir{"TMPDIR", temporary.path()};
    LocalRoutingManager routing{LocalRoutingManager::Context{
        .root = DataRoot(root.path()),
        .ports = LocalRoutingPorts::make(test::freeLoopbackPort(), test::freeLoopbackPort(),
                                         test::freeLoopbackPort()),
    }};
    SiteManager sites{
        SiteManager::Context{.root = DataRoot(root.path()), .serving = SiteServingRules::standard()}};
    bool toolsMissing = false;
    int followed = 0;

    LocalRoutingSetupRun::Context context()
    {
        return {
            .routing = &routing,
            .sites = &sites,
            .requireWebTools = [this](CancellationToken) { return checkTools(toolsMissing); },
            .followSites =
                [this](CancellationToken) {
                    ++followed;
                    return nothing();
                },
        };
    }
};

/// The steps a run announced, and how often it said it finished.
struct Watched
{
    explicit Watched(LocalRoutingSetupRun &run)
    {
        QObject::connect(&run, &LocalRoutingSetupRun::progressChanged, &run, [this, &run] {
            if (run.step() && (steps.empty() || steps.back() != *run.step())) {
                steps.push_back(*run.step());
                EXPECT_EQ(run.progressText(), LocalRoutingSetupRun::text(*run.step()));
            }
        });
        QObject::connect(&run, &LocalRoutingSetupRun::finished, &run, [this] { ++finished; });
    }
    std::vector<Step> steps;
    int finished = 0;
};

TEST(LocalRoutingSetupRun, TakesTheChangesStepsInOrderAndTheFirstFailureEndsIt)
{
    struct Case
    {
        const char *label;
        Change change;
        bool toolsMissing;
        std::vector<Step> taken;
        int followed;
        std::optional<QString> failure; // none: any refusal of the helper's
        bool fails;
    };
    const Case cases[] = {
        {"enable, refused by the helper",
         Change::enable,
         false,
         {Step::checkingWebTools, Step::registeringHelper},
         0,
         std::nullopt,
         true},
        {"switch-over, refused by the helper",
         Change::switchOver,
         false,
         {Step::checkingWebTools, Step::registeringHelper},
         0,
         std::nullopt,
         true},
        {"enable without the tools", Change::enable, true, {Step::checkingWebTools}, 0, missingTool, true},
        {"repair, refused by the helper",
         Change::repair,
         false,
         {Step::repairingHelper},
         0,
         std::nullopt,
         true},
        {"disable, refused by the helper",
         Change::disable,
         false,
         {Step::unregisteringHelper},
         0,
         std::nullopt,
         true},
        {"check again",
         Change::checkAgain,
         false,
         {Step::readingStatus, Step::followingSites},
         1,
         std::nullopt,
         false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        Scene scene;
        scene.toolsMissing = c.toolsMissing;
        LocalRoutingSetupRun run(scene.context(), c.change);
        Watched watched(run);
        const RunOutcome outcome = test::awaitRun(run);
        EXPECT_EQ(watched.steps, c.taken);
        EXPECT_EQ(scene.followed, c.followed);
        EXPECT_EQ(watched.finished, 1);
        EXPECT_FALSE(run.step());
        EXPECT_FALSE(outcome.cancelled);
        EXPECT_EQ(outcome.failure.has_value(), c.fails);
        if (c.failure) {
            EXPECT_EQ(outcome.failure, c.failure);
        }
        EXPECT_FALSE(scene.routing.isRunning());
    }
}

TEST(LocalRoutingSetupRun, ACancelledRunTakesNoStepAndFinishesOnce)
{
    Scene scene;
    CancellationToken quitting;
    LocalRoutingSetupRun run(scene.context(), Change::checkAgain, quitting);
    Watched watched(run);
    quitting.cancel();
    const RunOutcome outcome = test::awaitRun(run);
    EXPECT_TRUE(watched.steps.empty());
    EXPECT_EQ(scene.followed, 0);
    EXPECT_TRUE(outcome.cancelled);
    EXPECT_FALSE(outcome.failure);

    // A finished run never runs again.
    EXPECT_EQ(test::awaitRun(run), outcome);
    test::awaitWithin(run.wait());
    EXPECT_EQ(watched.finished, 1);
    EXPECT_TRUE(watched.steps.empty());
}

} // namespace
} // namespace kiv
