// The update coordinator inside the app model: the refresh starts it, and a relaunch into a new
// app version waits for the model's whole shut-down.
#include <QProcess>

#include <gtest/gtest.h>

#include "app/model/AppModel.h"
#include "app/model/AppViewState.h"
#include "core/foundation/KIVPaths.h"
#include "core/upgrades/coordinator/UpdateCoordinator.h"
#include "support/EventWait.h"
#include "support/RoutingHelperStandIn.h"
#include "support/TestEnvironment.h"

namespace kiv {
namespace {

using namespace Qt::StringLiterals;

class AppModelUpdates : public testing::Test
{
protected:
    void TearDown() override
    {
        if (model) {
            test::awaitWithin(model->shutDown());
        }
    }

    void makeModel(bool checksForUpdates)
    {
        const QString root = KIVPaths::ensureDirectory(KIVPaths::root());
        model = std::make_unique<AppModel>(AppModel::Settings{
            .root = DataRoot(root),
            .sources = PackageSources::fromBuildSettings(),
            .commandLineTool = {},
            .routing = helper.context(DataRoot(root)),
            .checksForUpdates = checksForUpdates,
            .sitePorts = test::sitePortsOfItsOwn(),
            .servicePorts = test::servicePortsOfItsOwn(),
        });
        // Nothing here may reach the package hosts.
        model->updates().setFrequency(UpdateCheckFrequency::manual);
    }

    bool recorded(const QString &text) const
    {
        for (const ActivityItem &item : model->activity()) {
            if (item.text == text) {
                return true;
            }
        }
        return false;
    }

    test::FakeHome home;
    test::RoutingHelperStandIn helper;
    std::unique_ptr<AppModel> model;
};

TEST_F(AppModelUpdates, TheRefreshStartsTheCoordinatorOnlyWhenTheAppChecksForUpdates)
{
    makeModel(false);
    test::awaitWithin(model->refresh());
    EXPECT_FALSE(model->updates().app().isStarted());
    EXPECT_FALSE(model->updates().app().error()) << "the app updater was never asked to start";
    test::awaitWithin(model->shutDown());
    model.reset();

    makeModel(true);
    test::awaitWithin(model->refresh());
    // A test program is no installed app, so its updater refuses to start and says why.
    EXPECT_FALSE(model->updates().app().isStarted());
    EXPECT_TRUE(model->updates().app().error()) << "the refresh started the coordinator and its updater";
}

TEST_F(AppModelUpdates, ARelaunchWaitsUntilTheShutDownHasStoppedEverything)
{
    makeModel(true);
    test::awaitWithin(model->refresh());
    bool resumed = false;
    bool stoppedFirst = false;
    const AppUpdateItem release{.displayVersion = u"2.0.0"_s, .buildVersion = u"57"_s};
    EXPECT_TRUE(model->updates().app().shouldPostponeRelaunch(release, [&] {
        stoppedFirst = model->isShuttingDown() && recorded(u"Stopped all KIV processes"_s);
        resumed = true;
    }));
    ASSERT_TRUE(test::waitUntil([&] { return resumed; }, std::chrono::seconds(60)));
    EXPECT_TRUE(stoppedFirst) << "the relaunch went on only after the shut-down had ended";
}

TEST_F(AppModelUpdates, ARelaunchWaitsUntilNoProgramOfTheAppRunsAnyMore)
{
    makeModel(true);
    test::awaitWithin(model->refresh());
    // A program of the app that outlives every stop step of the shut-down.
    QProcess straggler;
    straggler.start(u"/bin/sleep"_s, {u"600"_s});
    ASSERT_TRUE(straggler.waitForStarted(5'000));
    bool resumed = false;
    const AppUpdateItem release{.displayVersion = u"2.0.0"_s, .buildVersion = u"57"_s};
    EXPECT_TRUE(model->updates().app().shouldPostponeRelaunch(release, [&] { resumed = true; }));
    ASSERT_TRUE(
        test::waitUntil([&] { return recorded(u"Stopped all KIV processes"_s); }, std::chrono::seconds(60)));
    // The shut-down is over; several looks at the process table pass while the program runs.
    test::waitUntil([] { return false; }, std::chrono::milliseconds(500));
    EXPECT_FALSE(resumed) << "the relaunch went on while a program of the app still ran";

    straggler.kill();
    ASSERT_TRUE(straggler.waitForFinished(5'000));
    EXPECT_TRUE(test::waitUntil([&] { return resumed; }));
}

} // namespace
} // namespace kiv
