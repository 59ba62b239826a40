// A refresh over real programs of all three families: Debian's PHP and Node.js beside a managed
// PHP build and the real managed Bun, both installed from the signed loopback catalogue.
#include "core/runtimes/RuntimeManager.h"

#include <QFileInfo>

#include <gtest/gtest.h>

#include "ManagedRuntimeKit.h"
#include "core/foundation/SyncWait.h"
#include "support/TestEnvironment.h"

namespace kiv {
namespace {

TEST(RuntimeManagedInventory, FindsManagedAndSystemRuntimesOfEveryFamily)
{
    test::TemporaryDataRoot root;
    const test::ScopedEnvironmentVariable standInVersion("KIV_STANDIN_PHP_VERSION",
                                                         test::ManagedRuntimeKit::phpVersion());
    test::ManagedRuntimeKit kit;
    const QString bun = kit.installBun(root.path());
    const QString php = kit.installPHP(root.path());

    RuntimeContext context{.root = DataRoot(root.path())};
    context.home = root.filePath(QStringLiteral("home"));
    context.environment = {{QStringLiteral("PATH"), QStringLiteral("/usr/bin:/bin")},
                           {QStringLiteral("KIV_HOME"), root.path()}};
    context.homebrewPrefixes = {};
    context.bunFolders = {};
    context.checkManagedBun = kit.bunCheck();
    RuntimeManager manager(context);
    syncWait(manager.refresh());
    ASSERT_FALSE(manager.lastError()) << manager.lastError()->toStdString();

    QStringList found;
    for (const RuntimeInstallation &installation : manager.installations()) {
        found << rawValue(installation.family) + u' ' + installation.source + u' ' +
                     installation.executablePath +
                     (installation.isDefault ? QStringLiteral(" default") : QString());
    }
    EXPECT_EQ(found, QStringList({
                         "php KIV " + php + " default", // the managed build wins over the same system version
                         "php System /usr/bin/php",
                         "node System /usr/bin/node default",
                         "bun KIV " + bun + " default",
                     }));
    EXPECT_EQ(manager.verifiedBunPackages().count(bun), 1U);
    EXPECT_EQ(QFileInfo(manager.binDirectory() + QStringLiteral("/bun")).canonicalFilePath(),
              QFileInfo(bun).canonicalFilePath());
    EXPECT_EQ(manager.managedReplacement(manager.installations()[1])->executablePath, php);
}

} // namespace
} // namespace kiv
