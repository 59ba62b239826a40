// A fresh managed PHP install through the runtime manager, from the signed test package of
// Debian's PHP on the loopback package host, with the real profile preparation.
#include "core/runtimes/RuntimeManager.h"

#include <filesystem>
#include <memory>
#include <system_error>

#include <QProcess>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include "ManagedRuntimeKit.h"
#include "core/foundation/KIVError.h"
#include "core/php/ManagedPHPRuntimeSteps.h"
#include "core/php/PHPConfiguration.h"
#include "core/runtimes/IsolatedRuntimeContext.h"
#include "support/EventWait.h"
#include "support/PHPProfilePreparation.h"
#include "support/TestEnvironment.h"

namespace kiv {
namespace {

QCoro::Task<> enableDefaults(std::shared_ptr<std::exception_ptr> failure)
{
    if (*failure) {
        std::rethrow_exception(*failure);
    }
    co_return;
}

TEST(RuntimeManagedPHPInstall, RemovesAFreshRuntimeWhoseSetupFailsAndPreparesAnInstalledVersionsEngineAgain)
{
    test::ManagedRuntimeKit kit;
    // The package's "bin/php" is the stand-in, which reports the version it is told to.
    const test::ScopedEnvironmentVariable standInVersion("KIV_STANDIN_PHP_VERSION",
                                                         test::ManagedRuntimeKit::phpVersion());
    QTemporaryDir folder;
    RuntimeContext context = test::isolatedRuntimeContext(folder.path());
    QString packageID;
    context.downloads = kit.publishPHP(&packageID);
    context.prepareConfiguration = test::preparePHPProfile;
    context.phpSteps = ManagedPHPRuntimeSteps::make({.configuration = context.downloads.php,
                                                     .sessionConfiguration = context.downloads.session,
                                                     .localSelection = {}});
    auto defaultsFail = std::make_shared<std::exception_ptr>(std::make_exception_ptr(
        KIVError(QStringLiteral("The included PHP extensions could not be enabled."))));
    context.phpSteps.enableBundledDefaults = [defaultsFail](RuntimeInstallation, QString, CancellationToken) {
        return enableDefaults(defaultsFail);
    };

    const QString version = test::ManagedRuntimeKit::phpVersion();
    RuntimeRelease release{RuntimeFamily::php,
                           version,
                           {},
                           QStringLiteral("staticphp-") + version + u'-' + ManagedPHPCatalog::architecture()};
    release.publishedPackageID = packageID;
    const QString runtime = context.root.runtimeFamily(QStringLiteral("php")) + u'/' + version;
    RuntimeManager manager(context);

    test::awaitWithin(manager.install(release), std::chrono::minutes(3));
    EXPECT_EQ(manager.lastError().value_or(QString()), "The included PHP extensions could not be enabled.");
    EXPECT_FALSE(manager.lastInstallWasCancelled());
    EXPECT_FALSE(QFileInfo::exists(runtime)) << "a runtime whose setup failed is not left behind";

    // A step that meets a full disk is said as the install's, never with the staging file's path.
    *defaultsFail = std::make_exception_ptr(std::filesystem::filesystem_error(
        "cannot copy", "/cache/bin", runtime.toStdString() + "/.download-1/bin",
        std::make_error_code(std::errc::no_space_on_device)));
    test::awaitWithin(manager.install(release), std::chrono::minutes(3));
    EXPECT_EQ(manager.lastError().value_or(QString()),
              QStringLiteral("KIV could not install PHP %1: the disk is full.").arg(version));

    *defaultsFail = nullptr;
    test::awaitWithin(manager.install(release), std::chrono::minutes(3));
    ASSERT_FALSE(manager.lastError()) << manager.lastError()->toStdString();
    const std::optional<RuntimeInstallation> installed = manager.defaultInstallation(RuntimeFamily::php);
    ASSERT_TRUE(installed);
    EXPECT_TRUE(installed->isManaged() && installed->isDefault);
    EXPECT_EQ(installed->version, version);
    EXPECT_TRUE(PHPConfiguration::existingProfile(installed->executablePath, context.root)) << "no profile";

    // The same version again is not laid out a second time: its engine is prepared again, and it
    // stays the default in its folder.
    test::awaitWithin(manager.install(release), std::chrono::minutes(3));
    EXPECT_FALSE(manager.lastError()) << manager.lastError()->toStdString();
    EXPECT_EQ(manager.defaultInstallation(RuntimeFamily::php), installed);
    QProcess php;
    php.start(installed->executablePath, {QStringLiteral("-r"), QStringLiteral("echo PHP_VERSION;")});
    ASSERT_TRUE(php.waitForFinished(20'000));
    EXPECT_EQ(QString::fromUtf8(php.readAllStandardOutput()), version);
}

TEST(RuntimeManagedPHPInstall, ClassifiesTheFetchedCatalogueEvenWhenTheInstallThenFails)
{
    test::ManagedRuntimeKit kit;
    QTemporaryDir folder;
    RuntimeContext context = test::isolatedRuntimeContext(folder.path());
    context.downloads = kit.publishPHP();
    context.hasCurrentPHPRecipe = [](const RuntimeInstallation &, const QString &,
                                     const std::optional<QString> &) { return true; };
    // A managed runtime of the version the catalogue publishes.
    const QString version = test::ManagedRuntimeKit::phpVersion();
    test::writeFile(context.root.file(QStringLiteral("runtimes/php/") + version + QStringLiteral("/bin/php")),
                    "#!/bin/sh\necho " + version.toUtf8() + "\n", 0755);
    RuntimeManager manager(context);
    test::awaitWithin(manager.refresh());

    // A release the catalogue does not offer: the catalogue is fetched, then the install fails.
    const RuntimeRelease missing{RuntimeFamily::php,
                                 QStringLiteral("8.9.1"),
                                 {},
                                 QStringLiteral("staticphp-8.9.1-") + ManagedPHPCatalog::architecture()};
    test::awaitWithin(manager.install(missing));
    EXPECT_EQ(
        manager.lastError().value_or(QString()),
        "This PHP download is no longer available for this computer. Choose a version from the refreshed "
        "catalog.");
    ASSERT_EQ(manager.availablePHP().size(), 1U);
    EXPECT_EQ(manager.availablePHP().front().version, version);
    EXPECT_TRUE(manager.availablePHP().front().isInstalled)
        << "the installed version is offered as a download";
}

} // namespace
} // namespace kiv
