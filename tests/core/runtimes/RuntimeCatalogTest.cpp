// The runtime manager's catalogue refresh with sources the test injects, and the release
// statuses the runtime pages show.
#include "core/runtimes/RuntimeManager.h"

#include <QTemporaryDir>

#include <gtest/gtest.h>

#include "core/foundation/KIVError.h"
#include "core/packages/transfer/NetworkTransportError.h"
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

QCoro::Task<std::vector<PrebuiltBunDownload::Package>> missingBun(CancellationToken)
{
    throw KIVError(QStringLiteral("The Bun download server at packages.kiv.test returned HTTP 404."));
    co_return {};
}

QCoro::Task<QByteArray> unreachableIndex(CancellationToken)
{
    throw NetworkTransportError(QNetworkReply::HostNotFoundError,
                                QStringLiteral("Host nodejs.example not found"));
    co_return {};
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
    EXPECT_TRUE(manager.catalogError(RuntimeFamily::php).has_value());
    EXPECT_TRUE(manager.catalogError(RuntimeFamily::node).has_value());
    EXPECT_FALSE(manager.catalogError(RuntimeFamily::bun).has_value());
    test::awaitWithin(manager.refreshCatalog({phpPackages, nodeIndex, noSchedule, noBun}));
    EXPECT_FALSE(manager.catalogError(RuntimeFamily::php).has_value() ||
                 manager.catalogError(RuntimeFamily::node).has_value());
}

TEST_F(RuntimeCatalogTest, AFailedCatalogueTouchesOnlyItsOwnFamily)
{
    RuntimeManager manager(m_context);
    test::awaitWithin(manager.refreshCatalog({phpPackages, unreachableIndex, noSchedule, missingBun}));
    EXPECT_FALSE(manager.catalogError(RuntimeFamily::php));
    EXPECT_TRUE(manager.catalogUpdatedAt(RuntimeFamily::php)) << "PHP's catalogue answered";
    EXPECT_EQ(manager.availablePHP().size(), 2U);
    EXPECT_EQ(manager.catalogError(RuntimeFamily::bun),
              "Could not refresh versions: The Bun download server at packages.kiv.test returned HTTP 404.");
    EXPECT_FALSE(manager.catalogUpdatedAt(RuntimeFamily::bun));
    EXPECT_EQ(manager.catalogError(RuntimeFamily::node),
              "Could not refresh versions: KIV could not reach the Node.js download server (Host "
              "nodejs.example not found). Check the network connection and try Check for Updates again.");
    // The whole refresh still counts as failed, with every family's line.
    ASSERT_TRUE(manager.catalogError());
    EXPECT_TRUE(manager.catalogError()->contains(u"\nBun: The Bun download server"));
    EXPECT_FALSE(manager.catalogUpdatedAt());

    test::awaitWithin(manager.refreshCatalog({failingPHP, nodeIndex, noSchedule, noBun}));
    EXPECT_EQ(manager.catalogError(RuntimeFamily::php),
              "Could not refresh versions: The PHP catalogue is unreachable.");
    EXPECT_TRUE(manager.catalogUpdatedAt(RuntimeFamily::php)) << "the earlier answer's time stays";
    EXPECT_FALSE(manager.catalogError(RuntimeFamily::bun)) << "a family that answered again is clear";
    EXPECT_TRUE(manager.catalogUpdatedAt(RuntimeFamily::bun));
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
