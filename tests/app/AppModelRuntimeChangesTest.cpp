// The app model's PHP configuration changes and runtime installs on a fresh home, with the PHP
// runtime the machine has.
#include <QDir>

#include <gtest/gtest.h>

#include "app/model/AppModel.h"
#include "app/model/AppRuntimeChanges.h"
#include "app/model/AppViewState.h"
#include "core/foundation/KIVError.h"
#include "core/foundation/KIVPaths.h"
#include "core/php/PHPConfiguration.h"
#include "core/php/PHPGlobalDefaults.h"
#include "core/routing/LocalHelperRegistration.h"
#include "core/runtimechanges/RuntimeSiteWorkflow.h"
#include "core/runtimes/RuntimeInstallQueue.h"
#include "core/runtimes/RuntimeManager.h"
#include "core/sites/SiteManager.h"
#include "support/EventWait.h"
#include "support/RoutingHelperStandIn.h"
#include "support/TestEnvironment.h"

namespace kiv {
namespace {

using namespace Qt::StringLiterals;
using namespace std::chrono_literals;

QCoro::Task<> writeText(QString path, QByteArray text)
{
    PHPConfiguration::writePrivate(text, path);
    co_return;
}

/// A download that runs until it is cancelled.
QCoro::Task<> downloadUntilCancelled(CancellationToken cancel)
{
    co_await LocalHelperRegistration::cancellableSleep(cancel)(10min);
}

RuntimeInstallQueue::Operation endlessDownload()
{
    return [](RuntimeRelease, CancellationToken cancel) { return downloadUntilCancelled(std::move(cancel)); };
}

class AppModelRuntimeChanges : public testing::Test
{
protected:
    AppModelRuntimeChanges()
    {
        const QString root = KIVPaths::ensureDirectory(KIVPaths::root());
        model = std::make_unique<AppModel>(AppModel::Settings{
            .root = DataRoot(root),
            .sources = PackageSources::fromBuildSettings(),
            .commandLineTool = {},
            .isDefaultRoot = false,
            .hasCustomHome = true,
            .routing = helper.context(DataRoot(root)),
            .sitePorts = test::sitePortsOfItsOwn(),
            .servicePorts = test::servicePortsOfItsOwn(),
        });
    }
    void TearDown() override { test::awaitWithin(model->shutDown()); }

    test::FakeHome home;
    test::RoutingHelperStandIn helper;
    std::unique_ptr<AppModel> model;
};

TEST_F(AppModelRuntimeChanges, ReconfiguresPHPThroughTheWorkflowUnlessDownloadsAreQueued)
{
    test::awaitWithin(model->refresh());
    const std::optional<RuntimeInstallation> php = model->runtimes().defaultInstallation(RuntimeFamily::php);
    ASSERT_TRUE(php) << "Debian's PHP is the default";
    const std::optional<PHPConfigurationProfile> profile =
        PHPConfiguration::existingProfile(php->executablePath, model->sites().root());
    ASSERT_TRUE(profile);
    const QString settings = profile->settingsPath();
    const QString defaults = PHPGlobalDefaults::path(model->sites().root());

    test::awaitWithin(model->runtimeChanges().reconfigurePHPRuntime(
        *php, [settings](CancellationToken) { return writeText(settings, "memory_limit = 300M\n"); }));
    test::awaitWithin(model->runtimeChanges().reconfigurePHPDefaults(
        [defaults](CancellationToken) { return writeText(defaults, "memory_limit = 301M\n"); }));
    ASSERT_GE(model->activity().size(), 2u);
    EXPECT_EQ(model->activity().at(0).text, u"Updated global PHP defaults"_s);
    EXPECT_EQ(model->activity().at(1).text, u"Updated PHP "_s + php->version + u" configuration"_s);

    // A failed change is thrown to the page, not recorded.
    const std::size_t lines = model->activity().size();
    EXPECT_EQ(
        test::awaitOutcome(model->runtimeChanges().reconfigurePHPDefaults([defaults](CancellationToken) {
            return writeText(defaults, "extension=kiv_no_such_module.so\n");
        })),
        u"PHP could not load this configuration without startup errors.\nThe previous global PHP defaults "
        u"were restored."_s);
    EXPECT_EQ(model->activity().size(), lines);

    // While a download is queued or runs, no configuration changes.
    const RuntimeRelease release{RuntimeFamily::node, u"22.4.0"_s, {}, u"v22.4.0"_s};
    ASSERT_TRUE(model->runtimeDownloads().enqueue(release, endlessDownload()));
    bool changed = false;
    EXPECT_EQ(test::awaitOutcome(
                  model->runtimeChanges().reconfigurePHPRuntime(*php,
                                                                [&changed, settings](CancellationToken) {
                                                                    changed = true;
                                                                    return writeText(settings, {});
                                                                })),
              u"Wait for the queued runtime downloads to finish, or cancel them first."_s);
    EXPECT_FALSE(changed);
    test::awaitWithin(model->runtimeDownloads().cancelAndWait());
}

TEST_F(AppModelRuntimeChanges, AnAwaitedInstallRefusesAnotherPackageAndCancelsItsOwnDownload)
{
    test::awaitWithin(model->refresh());
    RuntimeRelease queued{RuntimeFamily::php, u"8.4.1"_s, {}, u"staticphp-8.4.1"_s};
    queued.publishedPackageID = u"first"_s;
    ASSERT_TRUE(model->runtimeDownloads().enqueue(queued, endlessDownload()));
    RuntimeRelease otherBuild = queued;
    otherBuild.publishedPackageID = u"second"_s;
    RuntimeRelease otherPackage = queued;
    otherPackage.installIdentifier = u"staticphp-8.4.1-rebuilt"_s;
    for (const RuntimeRelease &other : {otherBuild, otherPackage}) {
        SCOPED_TRACE(other.installIdentifier.toStdString());
        EXPECT_EQ(
            test::awaitOutcome(model->runtimeChanges().installAndWait(other)),
            u"A different package for this version is already queued. Wait for it to finish, then check for "
            u"updates again."_s);
    }
    EXPECT_EQ(model->runtimeDownloads().pendingCount(), 1);

    // The same release is awaited; cancelling the wait cancels the download and returns once the
    // queue has settled.
    const CancellationToken cancel;
    test::TriggerWhen cancelWhenWaiting(
        [this, queued] { return model->runtimeDownloads().isPending(queued); },
        [cancel] { cancel.cancel(); });
    EXPECT_EQ(test::awaitOutcome(model->runtimeChanges().installAndWait(queued, cancel)), u"cancelled"_s);
    EXPECT_TRUE(cancelWhenWaiting.fired());
    EXPECT_FALSE(model->runtimeDownloads().isPending(queued));
    EXPECT_EQ(model->runtimeDownloads().status(queued)->kind, RuntimeInstallQueue::Status::Kind::cancelled);
}

/// A configuration change that holds the runtime-change workflow until the test lets it end.
QCoro::Task<> heldChange(std::shared_ptr<bool> released, CancellationToken cancel)
{
    while (!*released) {
        co_await LocalHelperRegistration::cancellableSleep(cancel)(10ms);
    }
}

/// A download that only notes that it ran.
QCoro::Task<> notedDownload(std::shared_ptr<bool> ran)
{
    *ran = true;
    co_return;
}

TEST_F(AppModelRuntimeChanges, AQueuedDownloadWaitsForTheRuntimeChangeInProgress)
{
    test::awaitWithin(model->refresh());
    const auto released = std::make_shared<bool>(false);
    QCoro::Task<> change = model->runtimeChanges().reconfigurePHPDefaults(
        [released](CancellationToken cancel) { return heldChange(released, std::move(cancel)); });
    ASSERT_TRUE(test::waitUntil([&] { return model->runtimeWorkflow().isBusy(); }));

    const auto ran = std::make_shared<bool>(false);
    const RuntimeRelease release{RuntimeFamily::node, u"22.4.0"_s, {}, u"v22.4.0"_s};
    ASSERT_TRUE(model->runtimeDownloads().enqueue(
        release, [ran](RuntimeRelease, CancellationToken) { return notedDownload(ran); }));
    // The queue looks again every 100 ms; several looks pass while the change holds the workflow.
    test::waitUntil([] { return false; }, 400ms);
    EXPECT_FALSE(*ran);
    EXPECT_EQ(model->runtimeDownloads().status(release)->kind, RuntimeInstallQueue::Status::Kind::queued);

    *released = true;
    test::awaitWithin(std::move(change));
    ASSERT_TRUE(test::waitUntil([&] { return *ran; }));
}

} // namespace
} // namespace kiv
