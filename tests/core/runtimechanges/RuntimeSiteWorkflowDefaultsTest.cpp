// Default switches and removals of runtimes under running sites.
#include "core/runtimechanges/RuntimeSiteWorkflow.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFileInfo>

#include "WorkflowBench.h"
#include "support/EventWait.h"
#include "support/TestEnvironment.h"

namespace kiv {
namespace {

class RuntimeSiteWorkflowDefaultsTest : public test::TwoManagedRuntimes
{
protected:
    QString makeDefault(const test::FakePHPRuntime &runtime)
    {
        return test::awaitOutcome(workflow().makeDefault(bench.installation(runtime)));
    }
    QString uninstall(const test::FakePHPRuntime &runtime)
    {
        return test::awaitOutcome(workflow().uninstall(bench.installation(runtime)));
    }
    QString defaultPath() { return bench.runtimes().defaultInstallation(RuntimeFamily::php)->executablePath; }
};

TEST_F(RuntimeSiteWorkflowDefaultsTest, NewDefaultRestartsTheSitesThatFollowIt)
{
    const Site follows = bench.addPHPSite(QStringLiteral("follows"));
    const Site pinned = bench.addPHPSite(QStringLiteral("pinned"), QStringLiteral("8.2.50"));
    ASSERT_EQ(bench.start(follows), u"ok");
    ASSERT_EQ(bench.start(pinned), u"ok");
    const QUuid pinnedRevision = bench.sites().stopRevision(pinned);

    QString refusal;
    bool busy = false;
    const test::TriggerWhen during([&] { return !workflow().restartingSiteIDs().empty(); },
                                   [&] {
                                       busy = workflow().isBusy();
                                       refusal = test::outcome([&] { workflow().requireIdle(); });
                                   });
    EXPECT_EQ(makeDefault(b), u"ok");
    EXPECT_TRUE(during.fired());
    EXPECT_TRUE(busy);
    EXPECT_EQ(refusal, u"Wait for the current runtime operation to finish.");
    EXPECT_FALSE(workflow().isBusy());
    EXPECT_EQ(defaultPath(), b.php());
    EXPECT_TRUE(serves(follows, b));
    EXPECT_TRUE(serves(pinned, a));
    EXPECT_EQ(bench.sites().stopRevision(pinned), pinnedRevision);
}

TEST_F(RuntimeSiteWorkflowDefaultsTest, FailedSwitchPutsTheDefaultAndTheSitesBack)
{
    const Site site = bench.addPHPSite(QStringLiteral("shop"));
    ASSERT_EQ(bench.start(site), u"ok");
    b.setBroken(true);
    EXPECT_EQ(makeDefault(b), u"Could not start the selected runtime:\n"
                              "shop: This PHP-FPM was broken by the test.\n\n"
                              "The previous default was restored.\n"
                              "The site is running again on the previous runtime.");
    EXPECT_FALSE(workflow().isBusy());
    EXPECT_EQ(defaultPath(), a.php());
    EXPECT_TRUE(serves(site, a));
}

TEST_F(RuntimeSiteWorkflowDefaultsTest, FailedRestoreAfterFailedSwitchReportsBothAndTheRealState)
{
    const Site site = bench.addPHPSite(QStringLiteral("shop"));
    ASSERT_EQ(bench.start(site), u"ok");
    // The site keeps running on A; only a new start of A fails.
    a.setBroken(true);
    b.setBroken(true);
    EXPECT_EQ(makeDefault(b), u"Could not start the selected runtime:\n"
                              "shop: This PHP-FPM was broken by the test.\n\n"
                              "The previous default was restored.\n"
                              "shop could not recover: This PHP-FPM was broken by the test.");
    EXPECT_EQ(defaultPath(), a.php());
    EXPECT_EQ(bench.sites().state(site),
              SiteState::failed(QStringLiteral("This PHP-FPM was broken by the test.")));
    EXPECT_TRUE(workflow().recoveredExecutables().empty());
    EXPECT_FALSE(workflow().isBusy());
}

TEST_F(RuntimeSiteWorkflowDefaultsTest, RemovalIsRefusedWhileASiteUsesTheRuntime)
{
    struct Case
    {
        const char *label;
        std::vector<std::pair<QString, std::optional<QString>>> sites; ///< name, stored pin
        bool pinFile;
        bool running;
        QString expected;
    };
    const QString refusal =
        QStringLiteral(" uses PHP 8.2.40. Choose another version for this site before removing it.");
    const Case cases[] = {
        {"a stopped site that follows the default", {{u"shop"_qs, std::nullopt}}, false, false, u"ok"_qs},
        {"a stopped site pinned to it", {{u"shop"_qs, u"8.2.40"_qs}}, false, false, u"shop"_qs + refusal},
        {"a stopped site with a pin file", {{u"shop"_qs, std::nullopt}}, true, false, u"shop"_qs + refusal},
        {"two pinned sites: the first is named",
         {{u"alpha"_qs, u"8.2.40"_qs}, {u"beta"_qs, u"8.2"_qs}},
         false,
         false,
         u"alpha"_qs + refusal},
        {"a running site on it", {{u"shop"_qs, u"8.2.40"_qs}}, false, true, u"shop"_qs + refusal},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        test::WorkflowBench bench;
        bench.addManaged(QStringLiteral("8.2.50"));
        const test::FakePHPRuntime removed = bench.addManaged(QStringLiteral("8.2.40"));
        bench.refresh();
        for (const auto &[name, pin] : c.sites) {
            const Site site = bench.addPHPSite(name, pin);
            if (c.pinFile) {
                test::writeFile(site.path + QStringLiteral("/.php-version"), "8.2.40\n");
            }
            if (c.running) {
                ASSERT_EQ(bench.start(site), u"ok");
            }
        }
        EXPECT_EQ(test::awaitOutcome(bench.workflow().uninstall(bench.installation(removed))), c.expected);
        EXPECT_EQ(QFileInfo::exists(removed.folder), c.expected != u"ok");
        EXPECT_FALSE(bench.workflow().isBusy());
    }
}

TEST_F(RuntimeSiteWorkflowDefaultsTest, ASiteBroughtBackHoldsItsRuntimeUntilItStops)
{
    const Site site = bench.addPHPSite(QStringLiteral("shop"));
    ASSERT_EQ(bench.start(site), u"ok");
    b.setBroken(true);
    ASSERT_NE(makeDefault(b), u"ok");
    ASSERT_TRUE(serves(site, a));
    // The default moves on without a restart: the site still runs A, whatever it resolves to.
    b.setBroken(false);
    bench.runtimes().setDefault(bench.installation(b));
    EXPECT_EQ(workflow().runningSnapshot(RuntimeFamily::php).at(0).executablePath, a.php());
    EXPECT_EQ(uninstall(a),
              u"shop uses PHP 8.2.50. Choose another version for this site before removing it.");

    bench.sites().stop(site, true);
    EXPECT_EQ(uninstall(a), u"ok");
    EXPECT_FALSE(QFileInfo::exists(a.folder));
}

} // namespace
} // namespace kiv
