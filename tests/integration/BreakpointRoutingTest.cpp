// Automatic request debugging for real: a PHP site behind PHP-FPM and its gateway, whose requests
// go to the Xdebug pool exactly while the project's saved IDE workspace holds a breakpoint.
#include "core/sites/SiteManager.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include "DebianXdebug.h"
#include "core/foundation/SyncWait.h"
#include "core/php/PHPSiteSupport.h"
#include "core/sites/SiteServingRules.h"
#include "support/EventWait.h"
#include "support/LoopbackHttp.h"
#include "support/TestEnvironment.h"

namespace kiv {
namespace {

TEST(BreakpointRouting, SavedBreakpointsSendRequestsToXdebugUntilTheyAreRemoved)
{
    QTemporaryDir folder;
    test::letSiteAccountsPass(folder.path());
    SiteManager::Context context{.root = DataRoot(folder.filePath(QStringLiteral("root"))),
                                 .serving = SiteServingRules::standard()};
    context.php = PHPSiteSupport::make({});
    SiteManager manager(context);
    const QString xdebug = test::installDebianXdebug(context.root);
    ASSERT_FALSE(xdebug.isEmpty());
    const QString project = folder.filePath(QStringLiteral("projects/shop"));
    test::writeFile(project + QStringLiteral("/index.php"),
                    "<?php\necho extension_loaded('xdebug') ? 'ok with xdebug' : 'ok';\n");
    Site site = manager.link(project);
    site.port = test::freeLoopbackPort();
    site.automaticDebugging = true;
    site.detectPhpStormBreakpoints = true;
    site.debugExtensionPath = xdebug;
    syncWait(manager.updateInBackground(site));
    SiteStartOptions options;
    options.phpExecutable = QStringLiteral("/usr/bin/php8.2");
    syncWait(manager.start(site, options));
    const auto port = static_cast<quint16>(site.port);
    const auto body = [port] { return test::httpRequest(port, "/").body; };

    EXPECT_EQ(body(), QByteArray("ok"));
    EXPECT_EQ(manager.breakpointSnapshots().at(site.id).message,
              QStringLiteral("No .idea/workspace.xml found in the project root."));

    const QString workspace = project + QStringLiteral("/.idea/workspace.xml");
    test::writeFile(workspace,
                    R"(<project><component name="XDebuggerManager"><breakpoint-manager><breakpoints>
<line-breakpoint type="php-line-breakpoint" enabled="true"><url>file://$PROJECT_DIR$/index.php</url><line>1</line></line-breakpoint>
</breakpoints></breakpoint-manager></component></project>)");
    EXPECT_TRUE(test::waitUntil([&] { return body() == "ok with xdebug"; }, std::chrono::seconds(10)))
        << "the breakpoint routes every request to the Xdebug pool";
    EXPECT_EQ(manager.breakpointSnapshots().at(site.id).count, 1);

    ASSERT_TRUE(QFile::remove(workspace));
    EXPECT_TRUE(test::waitUntil([&] { return body() == "ok"; }, std::chrono::seconds(10)))
        << "without breakpoints the requests go back to the plain pool";
    EXPECT_EQ(manager.breakpointSnapshots().at(site.id).count, 0);

    manager.stopAll();
    syncWait(SiteManager::waitForProcessCleanup());
}

} // namespace
} // namespace kiv
