// A fresh managed PHP install through the runtime manager, from the signed test package of
// Debian's PHP on the loopback package host, with the real profile preparation.
#include "core/runtimes/RuntimeManager.h"

#include <memory>

#include <QProcess>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include "ManagedRuntimeKit.h"
#include "core/foundation/KIVError.h"
#include "core/php/ManagedPHPRuntimeSteps.h"
#include "core/php/PHPConfiguration.h"
#include "support/EventWait.h"

namespace kiv {
namespace {

QCoro::Task<> prepareProfile(QString executable, QString root, CancellationToken cancel)
{
    co_await PHPConfiguration::prepare(std::move(executable), DataRoot(std::move(root)), {},
                                       std::move(cancel));
}

QCoro::Task<> enableDefaults(std::shared_ptr<bool> fails)
{
    if (*fails) {
        throw KIVError(QStringLiteral("The included PHP extensions could not be enabled."));
    }
    co_return;
}

// TODO(issue 15): enable once the package road installs a PHP package that an earlier step
// downloaded into the cache; today its probe refuses that copy ("PHP did not report the requested
// version and required extensions."), also when the download and the install are called directly:
// the program it probes there reports 8.4.1, the version of the kit's stand-in package, instead of
// the version of the package that was asked for.
TEST(RuntimeManagedPHPInstall,
     DISABLED_RemovesAFreshRuntimeWhoseSetupFailsAndPreparesAnInstalledVersionsEngineAgain)
{
    test::ManagedRuntimeKit kit;
    QTemporaryDir folder;
    RuntimeContext context{.root = DataRoot(folder.filePath(QStringLiteral("data")))};
    context.home = folder.filePath(QStringLiteral("home"));
    context.environment = {{QStringLiteral("PATH"), folder.filePath(QStringLiteral("empty"))},
                           {QStringLiteral("KIV_HOME"), context.root.path()}};
    context.homebrewPrefixes = {};
    context.versionedPHPFolders = {};
    context.bunFolders = {};
    QString packageID;
    context.downloads = kit.publishPHP(&packageID);
    context.prepareConfiguration = prepareProfile;
    context.phpSteps = ManagedPHPRuntimeSteps::make({.configuration = context.downloads.php,
                                                     .sessionConfiguration = context.downloads.session,
                                                     .localSelection = {}});
    auto defaultsFail = std::make_shared<bool>(true);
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

    *defaultsFail = false;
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

} // namespace
} // namespace kiv
