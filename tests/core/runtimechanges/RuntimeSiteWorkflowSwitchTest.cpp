// Switching from an external runtime (Debian's own PHP) to a managed one while a site runs on it.
#include "core/runtimechanges/RuntimeSiteWorkflow.h"

#include <gtest/gtest.h>

#include "WorkflowBench.h"
#include "core/packages/php/ManagedPHPCatalog.h"
#include "support/EventWait.h"

namespace kiv {
namespace {

const QString systemFPM = QStringLiteral("/usr/sbin/php-fpm8.2");

/// Stands in for the download: puts the release's runtime into the managed folder and lets the
/// runtime manager find it. With `chooseDefault`, someone picks another default meanwhile.
QCoro::Task<> installFake(test::WorkflowBench *bench, RuntimeRelease release,
                          std::optional<RuntimeInstallation> chooseDefault)
{
    bench->addManaged(release.version);
    co_await bench->runtimes().refreshAfterMutation();
    if (chooseDefault) {
        bench->runtimes().setDefault(*chooseDefault);
    }
}

/// Managed A 8.2.50 (the newest, so the default at first) and B 8.2.40 beside Debian's PHP
/// 8.2.36, which is made the default with a site running on it.
class RuntimeSiteWorkflowSwitchTest : public test::TwoManagedRuntimes
{
protected:
    RuntimeSiteWorkflowSwitchTest()
    {
        for (const RuntimeInstallation &installation : bench.runtimes().installations()) {
            if (installation.family == RuntimeFamily::php && !installation.isManaged()) {
                system = installation;
            }
        }
        bench.runtimes().setDefault(system);
        site = bench.addPHPSite(QStringLiteral("shop"));
    }

    /// Offers PHP `version` in the release catalogue.
    void offer(const QString &version)
    {
        RuntimeManager::CatalogFetchers fetchers;
        fetchers.php = [version](CancellationToken) -> QCoro::Task<std::vector<ManagedPHPCatalog::Package>> {
            co_return std::vector<ManagedPHPCatalog::Package>{
                ManagedPHPCatalog::Package{version, ManagedPHPCatalog::architecture(), std::nullopt}};
        };
        fetchers.nodeIndex = [](CancellationToken) -> QCoro::Task<QByteArray> { co_return QByteArray("[]"); };
        fetchers.nodeSupport = [](CancellationToken) -> QCoro::Task<QByteArray> {
            co_return QByteArray("{}");
        };
        fetchers.bun = [](CancellationToken) -> QCoro::Task<std::vector<PrebuiltBunDownload::Package>> {
            co_return std::vector<PrebuiltBunDownload::Package>{};
        };
        test::awaitWithin(bench.runtimes().refreshCatalog(std::move(fetchers)));
    }
    RuntimeSources::TransitionTarget offered()
    {
        const auto target = RuntimeSources::transitionTarget(system, bench.runtimes().installations(),
                                                             bench.runtimes().releases(RuntimeFamily::php));
        EXPECT_TRUE(target.has_value());
        return target.value_or(RuntimeSources::TransitionTarget(RuntimeInstallation{}));
    }
    QString page() { return QString::fromUtf8(bench.page(site)); }
    QString defaultPath() { return bench.runtimes().defaultInstallation(RuntimeFamily::php)->executablePath; }

    RuntimeInstallation system;
    Site site;
};

TEST_F(RuntimeSiteWorkflowSwitchTest, ChoicesThatAreNoLongerCurrentAreRefused)
{
    const QString changed = QStringLiteral(
        "This runtime choice changed. Refresh the runtime list and choose Switch to KIV again.");
    RuntimeInstallation gone = system;
    gone.version = QStringLiteral("8.2.1");
    RuntimeInstallation node = bench.installation(a);
    node.family = RuntimeFamily::node;
    struct Case
    {
        const char *label;
        RuntimeInstallation installation;
        RuntimeSources::TransitionTarget target;
    };
    const Case cases[] = {
        {"already managed", bench.installation(b), bench.installation(a)},
        {"not the replacement offered now", system, bench.installation(b)},
        {"another family", system, node},
        {"no longer listed", gone, bench.installation(a)},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        bool called = false;
        const RuntimeSiteWorkflow::ReleaseInstall operation = [&called](RuntimeRelease, CancellationToken) {
            called = true;
            return QCoro::Task<>([]() -> QCoro::Task<> { co_return; }());
        };
        EXPECT_EQ(test::awaitOutcome(bench.workflow().switchToManaged(c.installation, c.target, operation)),
                  changed);
        EXPECT_FALSE(called);
        EXPECT_EQ(defaultPath(), system.executablePath);
    }
}

TEST_F(RuntimeSiteWorkflowSwitchTest, AnInstalledReplacementBecomesTheDefaultAtOnce)
{
    ASSERT_EQ(bench.start(site), u"ok");
    ASSERT_EQ(page(), systemFPM);
    const RuntimeSources::TransitionTarget target = offered();
    ASSERT_EQ(std::get<RuntimeInstallation>(target).executablePath, a.php());
    EXPECT_EQ(test::awaitOutcome(bench.workflow().switchToManaged(system, target)), u"ok");
    EXPECT_EQ(defaultPath(), a.php());
    EXPECT_EQ(page(), a.fpmBinary());
    EXPECT_FALSE(bench.workflow().isBusy());
}

TEST_F(RuntimeSiteWorkflowSwitchTest, ADownloadedReplacementBecomesTheDefault)
{
    offer(QStringLiteral("8.2.60"));
    ASSERT_EQ(bench.start(site), u"ok");
    RuntimeSources::TransitionTarget target = offered();
    ASSERT_TRUE(std::holds_alternative<RuntimeRelease>(target));
    test::WorkflowBench *workbench = &bench;
    const RuntimeSiteWorkflow::ReleaseInstall plain = [workbench](RuntimeRelease release, CancellationToken) {
        return installFake(workbench, std::move(release), std::nullopt);
    };
    EXPECT_EQ(test::awaitOutcome(bench.workflow().switchToManaged(system, target, plain)), u"ok");
    EXPECT_EQ(defaultPath(),
              bench.root().runtimeFamily(QStringLiteral("php")) + QStringLiteral("/8.2.60/bin/php"));
    EXPECT_TRUE(page().endsWith(u"/8.2.60/sbin/php-fpm-copy")) << page().toStdString();
    EXPECT_FALSE(bench.workflow().isBusy());
}

TEST_F(RuntimeSiteWorkflowSwitchTest, ADefaultChosenDuringTheDownloadIsKept)
{
    offer(QStringLiteral("8.2.60"));
    ASSERT_EQ(bench.start(site), u"ok");
    RuntimeSources::TransitionTarget target = offered();
    ASSERT_TRUE(std::holds_alternative<RuntimeRelease>(target));
    test::WorkflowBench *workbench = &bench;
    const RuntimeInstallation other = bench.installation(b);
    const RuntimeSiteWorkflow::ReleaseInstall meddling = [workbench, other](RuntimeRelease release,
                                                                            CancellationToken) {
        return installFake(workbench, std::move(release), other);
    };
    EXPECT_EQ(
        test::awaitOutcome(bench.workflow().switchToManaged(system, target, meddling)),
        u"Your default changed during installation and was preserved. The KIV version remains installed; "
        "choose Switch to KIV again to use it.");
    EXPECT_EQ(defaultPath(), b.php());
    // The site follows the default that was chosen, not the one the switch would have made.
    EXPECT_EQ(page(), b.fpmBinary());
    bool installed = false;
    for (const RuntimeInstallation &installation : bench.runtimes().installations()) {
        installed = installed || (installation.isManaged() && installation.version == u"8.2.60");
    }
    EXPECT_TRUE(installed);
}

} // namespace
} // namespace kiv
