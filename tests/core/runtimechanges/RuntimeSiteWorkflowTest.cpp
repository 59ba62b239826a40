// The shared steps of a runtime change against real sites: PHP-FPM behind caddy on runtimes made
// from Debian's PHP, each claiming a version of its own.
#include "core/runtimechanges/RuntimeSiteWorkflow.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <qcoro/qcorotimer.h>

#include "WorkflowBench.h"
#include "core/foundation/CancellationError.h"
#include "core/foundation/KIVError.h"
#include "core/foundation/SyncWait.h"
#include "core/packages/php/ManagedPHPCatalog.h"
#include "support/EventWait.h"
#include "support/TestEnvironment.h"

namespace kiv {
namespace {

using namespace std::chrono_literals;
using Snapshots = std::vector<RuntimeSiteWorkflow::RunningSnapshot>;
using Attempts = std::vector<RuntimeSiteWorkflow::RestartAttempt>;

/// A catalogue that answers once `released` is set.
QCoro::Task<std::vector<ManagedPHPCatalog::Package>> answerWhenReleased(std::shared_ptr<bool> released)
{
    while (!*released) {
        co_await QCoro::sleepFor(10ms);
    }
    co_return std::vector<ManagedPHPCatalog::Package>{};
}

class RuntimeSiteWorkflowTest : public test::TwoManagedRuntimes
{
protected:
    RuntimeInstallation installationA() const { return bench.installation(a); }
    RuntimeInstallation installationB() const { return bench.installation(b); }
    QString restart(Snapshots snapshots, Attempts &attempts, CancellationToken cancel = {})
    {
        return test::awaitOutcome(workflow().restartChangedSites(std::move(snapshots), RuntimeFamily::php,
                                                                 std::nullopt, &attempts, cancel));
    }
    QString restore(std::optional<RuntimeInstallation> previous, Attempts attempts,
                    std::optional<QUuid> expectedRevision = std::nullopt, CancellationToken cancel = {})
    {
        return test::awaitWithin(workflow().restore(std::move(previous), std::move(attempts),
                                                    RuntimeFamily::php, expectedRevision, cancel));
    }
};

TEST_F(RuntimeSiteWorkflowTest, SnapshotTakesTheRunningSitesOfTheFamilyOnly)
{
    const Site running = bench.addPHPSite(QStringLiteral("running"));
    const Site pinned = bench.addPHPSite(QStringLiteral("pinned"), QStringLiteral("8.2.40"));
    const Site stopped = bench.addPHPSite(QStringLiteral("stopped"));
    ASSERT_EQ(bench.start(running), u"ok");
    ASSERT_EQ(bench.start(pinned), u"ok");
    EXPECT_TRUE(serves(running, a));
    EXPECT_TRUE(serves(pinned, b));

    const Snapshots snapshot = workflow().runningSnapshot(RuntimeFamily::php);
    ASSERT_EQ(snapshot.size(), 2u);
    EXPECT_EQ(snapshot[0].site, running);
    EXPECT_EQ(snapshot[0].executablePath, a.php());
    EXPECT_EQ(snapshot[0].stopRevision, bench.sites().stopRevision(running));
    EXPECT_EQ(snapshot[1].site, pinned);
    EXPECT_EQ(snapshot[1].executablePath, b.php());
    EXPECT_TRUE(workflow().runningSnapshot(RuntimeFamily::node).empty());
    EXPECT_TRUE(workflow().runningSnapshot(RuntimeFamily::bun).empty());
    EXPECT_FALSE(RuntimeSiteWorkflow::uses(RuntimeFamily::bun, stopped));
}

TEST_F(RuntimeSiteWorkflowTest, NoChangeStartsWhileTheRuntimeManagerIsBusy)
{
    const auto released = std::make_shared<bool>(false);
    RuntimeManager::CatalogFetchers fetchers;
    fetchers.php = [released](CancellationToken) { return answerWhenReleased(released); };
    fetchers.nodeIndex = [](CancellationToken) -> QCoro::Task<QByteArray> { co_return QByteArray("[]"); };
    fetchers.nodeSupport = [](CancellationToken) -> QCoro::Task<QByteArray> { co_return QByteArray("{}"); };
    fetchers.bun = [](CancellationToken) -> QCoro::Task<std::vector<PrebuiltBunDownload::Package>> {
        co_return std::vector<PrebuiltBunDownload::Package>{};
    };
    QCoro::Task<> catalogue = bench.runtimes().refreshCatalog(std::move(fetchers));
    ASSERT_TRUE(test::waitUntil([&] { return bench.runtimes().isBusy(); }));
    const QString busy = QStringLiteral("Wait for the current runtime operation to finish.");
    EXPECT_FALSE(workflow().isBusy());
    EXPECT_EQ(test::outcome([&] { workflow().requireIdle(); }), busy);
    EXPECT_EQ(test::awaitOutcome(workflow().makeDefault(installationB())), busy);
    EXPECT_EQ(test::awaitOutcome(workflow().uninstall(installationB())), busy);
    EXPECT_EQ(bench.runtimes().defaultInstallation(RuntimeFamily::php)->executablePath, a.php());
    EXPECT_TRUE(QFileInfo::exists(b.folder));
    *released = true;
    test::awaitWithin(std::move(catalogue));
    EXPECT_EQ(test::outcome([&] { workflow().requireIdle(); }), u"ok");
}

TEST_F(RuntimeSiteWorkflowTest, ASiteWhoseRuntimeIsGoneStopsTheChangeBeforeItBegins)
{
    const Site site = bench.addPHPSite(QStringLiteral("shop"), QStringLiteral("8.2.50"));
    ASSERT_EQ(bench.start(site), u"ok");
    const QUuid revision = bench.sites().stopRevision(site);
    QDir(a.folder).removeRecursively();
    bench.refresh();
    const QString failure = test::outcome([&] { workflow().runningSnapshot(RuntimeFamily::php); });
    EXPECT_TRUE(failure.contains(u"8.2.50")) << failure.toStdString();
    const std::optional<RuntimeInstallation> before =
        bench.runtimes().defaultInstallation(RuntimeFamily::php);
    EXPECT_EQ(test::awaitOutcome(workflow().makeDefault(bench.installation(b))), failure);
    EXPECT_EQ(bench.runtimes().defaultInstallation(RuntimeFamily::php), before);
    EXPECT_EQ(bench.sites().stopRevision(site), revision);
    EXPECT_FALSE(workflow().isBusy());
}

TEST_F(RuntimeSiteWorkflowTest, RestartMovesOnlyTheSitesWhoseRuntimeChanged)
{
    const Site follows = bench.addPHPSite(QStringLiteral("follows"));
    const Site pinned = bench.addPHPSite(QStringLiteral("pinned"), QStringLiteral("8.2.50"));
    ASSERT_EQ(bench.start(follows), u"ok");
    ASSERT_EQ(bench.start(pinned), u"ok");
    const QUuid pinnedRevision = bench.sites().stopRevision(pinned);
    Snapshots snapshot = workflow().runningSnapshot(RuntimeFamily::php);
    // A path that reaches the same program through a link is the same runtime.
    const QString link = bench.root().path() + QStringLiteral("/php-link");
    ASSERT_TRUE(QFile::link(a.php(), link));
    snapshot[1].executablePath = link;

    bench.runtimes().setDefault(installationB());
    Attempts attempts;
    EXPECT_EQ(restart(snapshot, attempts), u"ok");
    ASSERT_EQ(attempts.size(), 1u);
    EXPECT_EQ(attempts[0].previous.site, follows);
    EXPECT_EQ(attempts[0].previous.executablePath, a.php());
    EXPECT_TRUE(serves(follows, b));
    EXPECT_TRUE(serves(pinned, a));
    EXPECT_EQ(bench.sites().stopRevision(pinned), pinnedRevision);
    EXPECT_TRUE(workflow().restartingSiteIDs().empty());
}

TEST_F(RuntimeSiteWorkflowTest, RestartLeavesSitesChangedByTheUserAsTheyAre)
{
    const Site stoppedByUser = bench.addPHPSite(QStringLiteral("stopped"));
    const Site edited = bench.addPHPSite(QStringLiteral("edited"));
    ASSERT_EQ(bench.start(stoppedByUser), u"ok");
    ASSERT_EQ(bench.start(edited), u"ok");
    const Snapshots snapshot = workflow().runningSnapshot(RuntimeFamily::php);
    bench.sites().stop(stoppedByUser, true);
    Site changed = edited;
    changed.aliases = {QStringLiteral("other.test")};
    bench.sites().stop(edited, true);
    syncWait(bench.sites().updateInBackground(changed));
    ASSERT_EQ(bench.start(changed), u"ok");

    bench.runtimes().setDefault(installationB());
    Attempts attempts;
    EXPECT_EQ(restart(snapshot, attempts), u"ok");
    EXPECT_TRUE(attempts.empty());
    EXPECT_EQ(bench.phase(stoppedByUser), SiteState::Phase::stopped);
    EXPECT_TRUE(serves(changed, a));
}

TEST_F(RuntimeSiteWorkflowTest, FailedStartsAreReportedTogetherAndRestoreBringsEverySiteBack)
{
    const Site first = bench.addPHPSite(QStringLiteral("first"));
    const Site second = bench.addPHPSite(QStringLiteral("second"));
    ASSERT_EQ(bench.start(first), u"ok");
    ASSERT_EQ(bench.start(second), u"ok");
    const Snapshots snapshot = workflow().runningSnapshot(RuntimeFamily::php);
    const RuntimeInstallation previous = installationA();
    b.setBroken(true);
    bench.runtimes().setDefault(installationB());

    Attempts attempts;
    EXPECT_EQ(restart(snapshot, attempts), u"Could not start the selected runtime:\n"
                                           "first: This PHP-FPM was broken by the test.\n"
                                           "second: This PHP-FPM was broken by the test.");
    ASSERT_EQ(attempts.size(), 2u);
    // A failed start stopped the site again; its attempt follows the renewed revision.
    EXPECT_EQ(attempts[0].revision, bench.sites().stopRevision(first));
    EXPECT_EQ(bench.phase(first), SiteState::Phase::failed);

    EXPECT_EQ(restore(previous, attempts),
              u"\n\nThe previous default was restored.\n2 sites are running again on the previous runtime.");
    EXPECT_EQ(bench.runtimes().defaultInstallation(RuntimeFamily::php)->executablePath, a.php());
    EXPECT_TRUE(serves(first, a));
    EXPECT_TRUE(serves(second, a));
    EXPECT_EQ(workflow().recoveredExecutables().at(first.id).path, a.php());
    EXPECT_EQ(workflow().recoveredExecutables().at(first.id).revision, bench.sites().stopRevision(first));
}

TEST_F(RuntimeSiteWorkflowTest, RestoreReportsWhatCouldNotComeBack)
{
    const Site gone = bench.addPHPSite(QStringLiteral("gone"), QStringLiteral("8.2.50"));
    const Site back = bench.addPHPSite(QStringLiteral("back"));
    ASSERT_EQ(bench.start(gone), u"ok");
    ASSERT_EQ(bench.start(back), u"ok");
    Attempts attempts;
    for (const Site &site : {gone, back}) {
        bench.sites().stopProcesses(site, false, false);
        attempts.push_back({{site, a.php(), QUuid()}, bench.sites().stopRevision(site)});
    }
    attempts[0].previous.executablePath = bench.root().path() + QStringLiteral("/deleted/bin/php");

    // No previous default given: the default stays as it is.
    bench.runtimes().setDefault(installationB());
    EXPECT_EQ(restore(std::nullopt, attempts),
              u"\n\nThe site is running again on the previous runtime.\n"
              "gone could not recover: The previous runtime is no longer available.");
    EXPECT_EQ(bench.runtimes().defaultInstallation(RuntimeFamily::php)->executablePath, b.php());
    EXPECT_TRUE(serves(back, a));
    EXPECT_EQ(bench.phase(gone), SiteState::Phase::stopped);
}

TEST_F(RuntimeSiteWorkflowTest, RestoreKeepsADefaultChosenByOthersAndSitesStartedByThem)
{
    const Site site = bench.addPHPSite(QStringLiteral("shop"));
    ASSERT_EQ(bench.start(site), u"ok");
    bench.sites().stopProcesses(site, false, false);
    const Attempts attempts{{{site, a.php(), QUuid()}, bench.sites().stopRevision(site)}};
    bench.runtimes().setDefault(installationB());
    const std::optional<QUuid> ours = bench.runtimes().defaultSelectionRevision(RuntimeFamily::php);
    // Someone chooses a default, and stops and starts the site, meanwhile.
    bench.runtimes().setDefault(installationA());
    bench.runtimes().setDefault(installationB());
    bench.sites().stop(site, true);
    ASSERT_EQ(bench.start(site), u"ok");

    EXPECT_EQ(restore(installationA(), attempts, ours), u"");
    EXPECT_EQ(bench.runtimes().defaultInstallation(RuntimeFamily::php)->executablePath, b.php());
    EXPECT_TRUE(serves(site, b));
    // A previous default that is the current one needs no switch and says nothing.
    EXPECT_EQ(restore(installationB(), {}), u"");
}

TEST_F(RuntimeSiteWorkflowTest, CancellationStopsTheRestartAndTheRestoreTouchesNoSite)
{
    const Site first = bench.addPHPSite(QStringLiteral("first"));
    const Site second = bench.addPHPSite(QStringLiteral("second"));
    ASSERT_EQ(bench.start(first), u"ok");
    ASSERT_EQ(bench.start(second), u"ok");
    const Snapshots snapshot = workflow().runningSnapshot(RuntimeFamily::php);
    const RuntimeInstallation previous = installationA();
    bench.runtimes().setDefault(installationB());

    CancellationToken cancel;
    const test::TriggerWhen trigger([&] { return !workflow().restartingSiteIDs().empty(); },
                                    [cancel] { cancel.cancel(); });
    Attempts attempts;
    EXPECT_EQ(restart(snapshot, attempts, cancel), u"cancelled");
    EXPECT_TRUE(trigger.fired());
    ASSERT_EQ(attempts.size(), 1u);
    EXPECT_NE(bench.phase(first), SiteState::Phase::running);
    EXPECT_TRUE(serves(second, a));
    EXPECT_TRUE(workflow().restartingSiteIDs().empty());

    // The default still goes back; the sites wait for a restore that is not cancelled.
    EXPECT_EQ(restore(previous, attempts, std::nullopt, cancel), u"");
    EXPECT_EQ(bench.runtimes().defaultInstallation(RuntimeFamily::php)->executablePath, a.php());
    EXPECT_NE(bench.phase(first), SiteState::Phase::running);
    EXPECT_EQ(restore(std::nullopt, attempts), u"\n\nThe site is running again on the previous runtime.");
    EXPECT_TRUE(serves(first, a));
}

} // namespace
} // namespace kiv
