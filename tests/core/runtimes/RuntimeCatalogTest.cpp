// The runtime manager's catalogue refresh with sources the test injects, and the release
// statuses the runtime pages show.
#include "core/runtimes/RuntimeManager.h"

#include <QTemporaryDir>

#include <gtest/gtest.h>

#include "core/foundation/KIVError.h"
#include "core/runtimes/IsolatedRuntimeContext.h"
#include "support/EventWait.h"

namespace kiv {
namespace {

QCoro::Task<std::vector<ManagedPHPCatalog::Package>> failingPHP(CancellationToken)
{
    throw KIVError(QStringLiteral("The PHP catalogue is unreachable."));
    co_return {};
}

QCoro::Task<std::vector<ManagedPHPCatalog::Package>> phpPackages(CancellationToken)
{
    co_return std::vector<ManagedPHPCatalog::Package>{
        {"8.4.12", ManagedPHPCatalog::architecture(), "php-8.4.12-a"},
        {"8.3.20", ManagedPHPCatalog::architecture(), "php-8.3.20-a"},
    };
}

QCoro::Task<QByteArray> nodeIndex(CancellationToken)
{
    co_return QByteArray(R"([{"version": "v22.11.0", "files": ["linux-x64", "linux-arm64"], "lts": "Jod"}])");
}

QCoro::Task<QByteArray> brokenIndex(CancellationToken)
{
    co_return QByteArray("[{\"files\": []}]");
}

QCoro::Task<QByteArray> noSchedule(CancellationToken)
{
    throw KIVError(QStringLiteral("The download server returned an error."));
    co_return {};
}

QCoro::Task<std::vector<PrebuiltBunDownload::Package>> noBun(CancellationToken)
{
    co_return std::vector<PrebuiltBunDownload::Package>{};
}

class RuntimeCatalogTest : public testing::Test
{
protected:
    RuntimeCatalogTest() { m_context = test::isolatedRuntimeContext(m_folder.path()); }

    QTemporaryDir m_folder;
    RuntimeContext m_context{.root = DataRoot(QString())};
};

TEST_F(RuntimeCatalogTest, KeepsWhatAFailedFamilyHadAndReportsEveryFailure)
{
    RuntimeManager manager(m_context);
    test::awaitWithin(manager.refreshCatalog({phpPackages, nodeIndex, noSchedule, noBun}));
    EXPECT_FALSE(manager.catalogError()) << manager.catalogError()->toStdString();
    ASSERT_TRUE(manager.catalogUpdatedAt());
    const QDateTime firstSuccess = *manager.catalogUpdatedAt();
    ASSERT_EQ(manager.availablePHP().size(), 2U);
    EXPECT_EQ(manager.availablePHP().front().version, "8.4.12");
    ASSERT_EQ(manager.availableNode().size(), 1U);
    EXPECT_EQ(manager.availableNode().front().label, "LTS · Jod");
    EXPECT_EQ(manager.nodeAliases().at("lts/jod"), "22");
    EXPECT_FALSE(manager.isBusy());
    EXPECT_TRUE(manager.operation().isEmpty());

    test::awaitWithin(manager.refreshCatalog({failingPHP, brokenIndex, noSchedule, noBun}));
    const QString expected =
        QStringLiteral("Could not refresh versions: PHP: The PHP catalogue is unreachable.\nNode.js: ");
    ASSERT_TRUE(manager.catalogError());
    EXPECT_TRUE(manager.catalogError()->startsWith(expected)) << manager.catalogError()->toStdString();
    EXPECT_EQ(manager.lastError(), manager.catalogError());
    EXPECT_EQ(manager.catalogUpdatedAt(), firstSuccess) << "a partial refresh does not move the date";
    EXPECT_EQ(manager.availablePHP().size(), 2U) << "the earlier list is kept";
    EXPECT_EQ(manager.availableNode().size(), 1U);
    // Each family knows whether its own catalogue failed: an install of Bun need not wait for PHP.
    EXPECT_TRUE(manager.catalogFailed(RuntimeFamily::php));
    EXPECT_TRUE(manager.catalogFailed(RuntimeFamily::node));
    EXPECT_FALSE(manager.catalogFailed(RuntimeFamily::bun));
    test::awaitWithin(manager.refreshCatalog({phpPackages, nodeIndex, noSchedule, noBun}));
    EXPECT_FALSE(manager.catalogFailed(RuntimeFamily::php) || manager.catalogFailed(RuntimeFamily::node));
}

TEST_F(RuntimeCatalogTest, ClassifiesBunBuildsAndOffersUpdatesOnlyToManagedRuntimes)
{
    const RuntimeInstallation bun = RuntimeInstallation::make(
        RuntimeFamily::bun, "1.2.21", m_context.root.path() + "/runtimes/bun/1.2.21/bin/bun", "KIV");
    RuntimeRelease offered{RuntimeFamily::bun, "1.2.21", "Latest", "bun-1.2.21"};
    offered.publishedPackageID = QStringLiteral("bun-1.2.21-b");
    const RuntimeRelease same = RuntimeManager::bunReleaseStatus(
        offered, {bun}, {{bun.executablePath, QStringLiteral("bun-1.2.21-b")}});
    EXPECT_TRUE(same.isInstalled);
    EXPECT_FALSE(same.retainsExistingPackage);
    const RuntimeRelease retained = RuntimeManager::bunReleaseStatus(
        offered, {bun}, {{bun.executablePath, QStringLiteral("bun-1.2.21-a")}});
    EXPECT_TRUE(retained.isInstalled && retained.retainsExistingPackage);
    EXPECT_EQ(retained.label, "Installed version · newer package build available; existing files retained");
    EXPECT_FALSE(RuntimeManager::bunReleaseStatus(offered, {bun}, {}).isInstalled) << "an unverified Bun";

    RuntimeRelease phpRelease{RuntimeFamily::php, "8.4.12", {}, "staticphp-8.4.12-x86_64"};
    const RuntimeInstallation managed = RuntimeInstallation::make(
        RuntimeFamily::php, "8.4.12", m_context.root.path() + "/runtimes/php/8.4.12/bin/php", "KIV");
    int checks = 0;
    const RuntimeManager::PHPRecipeCheck current = [&checks](const RuntimeInstallation &, const QString &,
                                                             const std::optional<QString> &) {
        ++checks;
        return true;
    };
    EXPECT_TRUE(
        RuntimeManager::phpReleaseStatus(phpRelease, {managed}, m_context.root.path(), current).isInstalled);
    EXPECT_EQ(checks, 1);
    EXPECT_TRUE(RuntimeManager::phpReleaseStatus(phpRelease, {managed}, m_context.root.path(), {}).isUpdate)
        << "a kit that cannot be shown current is offered again as a package update";

    RuntimeManager manager(m_context);
    test::awaitWithin(manager.refreshCatalog({phpPackages, nodeIndex, noSchedule, noBun}));
    const RuntimeInstallation external =
        RuntimeInstallation::make(RuntimeFamily::php, "8.4.1", "/usr/bin/php8.4", "System");
    EXPECT_FALSE(manager.update(external));
}

} // namespace
} // namespace kiv
