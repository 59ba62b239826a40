// The PHP branch of the start up to its test runs, with Debian's php8.2 and PHP-FPM and the PHP
// configuration code's pool text; what fails there must fail before anything long-running starts.
#include "core/sites/SiteManager.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include "SiteTestSupport.h"
#include "core/foundation/CancellationError.h"
#include "core/foundation/KIVError.h"
#include "core/foundation/SyncWait.h"
#include "core/php/PHPFPMConfiguration.h"
#include "support/TestEnvironment.h"

namespace kiv {
namespace {

const QString php = QStringLiteral("/usr/bin/php8.2");

/// The PHP code's pieces as far as this branch needs them before its gateway runs; every
/// workspace made is recorded.
SitePHPSupport support(QStringList &workspaces, const QString &workspaceParent, const QString &fpm)
{
    SitePHPSupport pieces;
    pieces.prepareProfile = [](QString, QString) -> QCoro::Task<EnvironmentMap> {
        co_return EnvironmentMap{};
    };
    pieces.fpmExecutable = [fpm](const QString &) { return fpm; };
    pieces.workspace = [&workspaces, workspaceParent](const Site &site, const QUuid &generation) {
        const QString folder = workspaceParent + QLatin1Char('/') + site.id.toString(QUuid::WithoutBraces) +
                               QLatin1Char('-') + generation.toString(QUuid::WithoutBraces).left(8);
        QDir().mkpath(folder);
        workspaces.append(folder);
        return folder;
    };
    pieces.pool = [](const QString &socket, const QString &pid, int workers, bool onDemand,
                     const EnvironmentMap &) {
        return PHPFPMConfiguration::pool(socket, pid, workers, onDemand);
    };
    pieces.gateway = [](const Site &, const QString &, const QString &, const std::optional<QString> &,
                        const std::optional<QString> &, const nlohmann::json &) { return QByteArray("{}"); };
    pieces.router = [] { return QStringLiteral("<?php http_response_code(204);"); };
    pieces.healthPath = [](const Site &) { return QStringLiteral("/health"); };
    // Debian has no SPX: these options load nothing, so its load test must refuse the start.
    pieces.spxArguments = [](const QString &, const QUuid &, const QString &) { return QStringList{}; };
    return pieces;
}

TEST(SiteManagerPHPStart, RefusesBeforeAnyLongRunningProcessStarts)
{
    const QString fakeFPM = QStringLiteral("#!/bin/sh\necho 'PHP 0.0.1 (fpm-fcgi) (built: never)'\n");
    struct Case
    {
        const char *label;
        std::function<void(Site &, SiteStartOptions &)> change;
        bool matchingFPM;
        QString expected;
        bool reachesWorkspace;
    };
    const Case cases[] = {
        {"arguments outside the allow-list",
         [](Site &, SiteStartOptions &options) {
             options.phpArguments = {"-d", "auto_prepend_file=/tmp/x.php"};
         },
         true,
         QStringLiteral(
             "The PHP option \u2018auto_prepend_file=/tmp/x.php\u2019 is not allowed for a site. Use -d "
             "with a setting such as memory_limit or display_errors."),
         false},
        {"PHP-FPM of another version", [](Site &, SiteStartOptions &) {}, false,
         QStringLiteral("PHP-FPM does not match the selected PHP CLI version. Reinstall that runtime before "
                        "starting this site."),
         false},
        {"Xdebug from outside the managed extensions",
         [](Site &site, SiteStartOptions &) {
             site.debugEnabled = true;
             site.debugExtensionPath = QStringLiteral("/usr/lib/php/20220829/xdebug.so");
         },
         true,
         QStringLiteral(
             "The Xdebug extension is missing from KIV's managed extensions. Set it up again for this "
             "PHP version."),
         true},
        {"Xdebug switched on without an extension",
         [](Site &site, SiteStartOptions &) { site.profileEnabled = true; }, true,
         QStringLiteral("Set up Xdebug for the selected PHP runtime before enabling debugging or profiling."),
         true},
        {"SPX switched on without an extension",
         [](Site &site, SiteStartOptions &) { site.spxEnabled = true; }, true,
         QStringLiteral("Install SPX for the selected PHP runtime before enabling it."), true},
        {"SPX that does not load",
         [](Site &site, SiteStartOptions &) {
             site.spxEnabled = true;
             site.spxExtensionPath = QStringLiteral("/nowhere/spx.so");
         },
         true, QStringLiteral("The command exited with status 1."), true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        test::SiteWorkspace workspace;
        const QString fpm = c.matchingFPM ? QStringLiteral("/usr/sbin/php-fpm8.2")
                                          : workspace.project(QStringLiteral("runtime/php-fpm"));
        test::writeFile(workspace.project(QStringLiteral("runtime/php-fpm")), fakeFPM.toUtf8(), 0755);
        QStringList workspaces;
        SiteManager::Context context = workspace.context();
        const QTemporaryDir shortFolder(QStringLiteral("/tmp/kf-XXXXXX")); // socket paths stay short
        context.php = support(workspaces, shortFolder.path(), fpm);
        SiteManager manager(context);
        Site site =
            manager.link(workspace.makeProject(QStringLiteral("app"), {{"index.php", "<?php echo 'ok';"}}));
        site.port = test::freeLoopbackPort();
        SiteStartOptions options;
        options.phpExecutable = php;
        c.change(site, options);
        manager.update(site);

        QString outcome;
        try {
            syncWait(manager.start(site, options));
        } catch (const std::exception &error) {
            outcome = describeError(error);
        }
        EXPECT_EQ(outcome, c.expected);
        EXPECT_EQ(manager.state(site), SiteState::failed(c.expected));
        EXPECT_EQ(!workspaces.isEmpty(), c.reachesWorkspace);
        EXPECT_FALSE(
            QFileInfo::exists(manager.root().siteFolder(site.id) + QStringLiteral("/fastcgi.json")) &&
            !c.reachesWorkspace);
        syncWait(SiteManager::waitForProcessCleanup());
        for (const QString &folder : workspaces) {
            EXPECT_FALSE(QFileInfo::exists(folder)) << "a failed start's workspace is removed";
        }
    }
}

TEST(SiteManagerPHPStart, WithoutThePHPCodeAPHPSiteFailsClearly)
{
    test::SiteWorkspace workspace;
    Site site =
        workspace.manager().link(workspace.makeProject(QStringLiteral("app"), {{"index.php", "<?php"}}));
    site.port = test::freeLoopbackPort();
    workspace.manager().update(site);
    SiteStartOptions options;
    options.phpExecutable = php;
    EXPECT_THROW(syncWait(workspace.manager().start(site, options)), KIVError);
    EXPECT_EQ(workspace.manager().lastError(),
              QStringLiteral("PHP sites cannot start: KIV's PHP-FPM configuration is not available."));
}

} // namespace
} // namespace kiv
