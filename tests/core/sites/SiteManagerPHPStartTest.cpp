// The PHP branch of the start up to its test runs, with Debian's php8.2 and PHP-FPM and the PHP
// configuration code's pool text; what fails there must fail before anything long-running starts.
#include "core/sites/SiteManager.h"

#include <memory>

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include "SiteTestSupport.h"
#include "core/foundation/CancellationError.h"
#include "core/foundation/KIVError.h"
#include "core/foundation/KIVPaths.h"
#include "core/foundation/SyncWait.h"
#include "core/php/PHPFPMConfiguration.h"
#include "core/php/PHPSiteSupport.h"
#include "support/TestEnvironment.h"

namespace kiv {
namespace {

const QString php = QStringLiteral("/usr/bin/php8.2");

/// The PHP code's pieces as far as this branch needs them before its gateway runs; every
/// workspace made is recorded.
SitePHPSupport support(QStringList &workspaces, const QString &workspaceParent, const QString &fpm,
                       const QByteArray &gatewayDocument = "{}")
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
    pieces.gateway = [gatewayDocument](const Site &, const QString &, const QString &,
                                       const std::optional<QString> &, const std::optional<QString> &,
                                       const nlohmann::json &) { return gatewayDocument; };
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
        /// The workspace is made beside the version runs, so only refusals before them miss it.
        bool reachesWorkspace;
        QByteArray gatewayDocument = "{}";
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
         true},
        // The gateway's validation runs beside the version runs and fails too; the version
        // mismatch, the earlier step, is what the start reports.
        {"PHP-FPM of another version and a broken gateway document", [](Site &, SiteStartOptions &) {}, false,
         QStringLiteral("PHP-FPM does not match the selected PHP CLI version. Reinstall that runtime before "
                        "starting this site."),
         true, R"({"apps": {"nope": {}}})"},
        {"a gateway document caddy refuses", [](Site &, SiteStartOptions &) {}, true,
         QStringLiteral("unknown module: nope"), true, R"({"apps": {"nope": {}}})"},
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
        context.php = support(workspaces, shortFolder.path(), fpm, c.gatewayDocument);
        SiteManager manager(context);
        Site site =
            manager.link(workspace.makeProject(QStringLiteral("app"), {{"index.php", "<?php echo 'ok';"}}));
        site.port = test::freeLoopbackPort();
        SiteStartOptions options;
        options.phpExecutable = php;
        c.change(site, options);
        syncWait(manager.updateInBackground(site));

        QString outcome;
        try {
            syncWait(manager.start(site, options));
        } catch (const std::exception &error) {
            outcome = describeError(error);
        }
        // A failed test run's sentence ends with the program's own error output.
        EXPECT_TRUE(outcome.contains(c.expected)) << outcome.toStdString();
        EXPECT_EQ(manager.state(site), SiteState::failed(outcome));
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
    syncWait(workspace.manager().updateInBackground(site));
    SiteStartOptions options;
    options.phpExecutable = php;
    EXPECT_THROW(syncWait(workspace.manager().start(site, options)), KIVError);
    EXPECT_EQ(workspace.manager().lastError(),
              QStringLiteral("PHP sites cannot start: KIV's PHP-FPM configuration is not available."));
}

/// `name` in `folder`: a script that notes "<label> <arguments>" in `log` and then runs `program`.
/// Written anew each time, so it is another file for the start's checks.
QString loggingWrapper(const QString &folder, const QString &name, const QString &label,
                       const QString &program, const QString &log)
{
    const QString path = folder + QLatin1Char('/') + name;
    const QString staged = path + QStringLiteral(".new");
    test::writeFile(staged,
                    QStringLiteral("#!/bin/sh\necho \"%1 $*\" >> '%2'\nexec %3 \"$@\"\n")
                        .arg(label, log, program)
                        .toUtf8(),
                    0755);
    QFile::remove(path);
    QFile::rename(staged, path);
    return path;
}

/// The checks the last start ran, by name, from the wrappers' log (which it then empties).
QStringList checksRun(const QString &log)
{
    QFile file(log);
    QStringList checks;
    if (file.open(QIODevice::ReadOnly)) {
        for (const QByteArray &line : file.readAll().split('\n')) {
            if (line.startsWith("php -r echo PHP_VERSION;")) {
                checks << QStringLiteral("PHP version");
            } else if (line == "fpm -v") {
                checks << QStringLiteral("PHP-FPM version");
            } else if (line.startsWith("fpm ") && line.endsWith(" -t")) {
                checks << QStringLiteral("pool");
            } else if (line.startsWith("caddy validate")) {
                checks << QStringLiteral("gateway");
            }
        }
    }
    QFile::remove(log);
    checks.sort();
    return checks;
}

TEST(SiteManagerPHPStart, ARestartChecksOnlyWhatChanged)
{
    const test::TemporaryDataRoot programs; // caddy is looked for in its bin folder first
    test::SiteWorkspace workspace;
    const QString log = workspace.project(QStringLiteral("checks.log"));
    const QString tools = workspace.project(QStringLiteral("tools"));
    QDir().mkpath(tools);
    QDir().mkpath(KIVPaths::bin());
    const QString ini = workspace.project(QStringLiteral("php.ini"));
    test::writeFile(ini, "memory_limit = 128M\n");
    const QString wrappedPHP = loggingWrapper(tools, QStringLiteral("php"), QStringLiteral("php"), php, log);
    const QString wrappedFPM = loggingWrapper(tools, QStringLiteral("php-fpm"), QStringLiteral("fpm"),
                                              QStringLiteral("/usr/sbin/php-fpm8.2"), log);
    loggingWrapper(KIVPaths::bin(), QStringLiteral("caddy"), QStringLiteral("caddy"),
                   QStringLiteral("/usr/bin/caddy"), log);

    SiteManager::Context context = workspace.context();
    context.php = PHPSiteSupport::make({});
    context.php.prepareProfile = [ini](QString, QString) -> QCoro::Task<EnvironmentMap> {
        co_return EnvironmentMap{{QStringLiteral("PHPRC"), ini}};
    };
    context.php.fpmExecutable = [wrappedFPM](const QString &) { return wrappedFPM; };
    auto manager = std::make_unique<SiteManager>(context);
    Site site =
        manager->link(workspace.makeProject(QStringLiteral("shop"), {{"index.php", "<?php echo 'ok';"}}));
    site.port = test::freeLoopbackPort();
    syncWait(manager->updateInBackground(site));
    SiteStartOptions options;
    options.phpExecutable = wrappedPHP;
    const auto startAndStop = [&] {
        syncWait(manager->start(site, options));
        EXPECT_EQ(manager->state(site), SiteState::running());
        manager->stop(site, false);
        syncWait(SiteManager::waitForProcessCleanup());
    };
    startAndStop();
    EXPECT_EQ(checksRun(log), QStringList({"PHP version", "PHP-FPM version", "gateway", "pool"}));

    struct Case
    {
        const char *label;
        std::function<void()> change;
        QStringList checks;
    };
    const Case cases[] = {
        {"nothing changed", [] {}, {}},
        {"PHP replaced by another file",
         [&] { loggingWrapper(tools, QStringLiteral("php"), QStringLiteral("php"), php, log); },
         {"PHP version"}},
        {"the pool changed",
         [&] {
             site.phpWorkers = 3;
             syncWait(manager->updateInBackground(site));
         },
         {"pool"}},
        {"the gateway document changed",
         [&] {
             site.responseHeaders = {{QStringLiteral("X-Shop"), QStringLiteral("1")}};
             syncWait(manager->updateInBackground(site));
         },
         {"gateway"}},
        {"the ini file PHP reads changed",
         [&] { test::writeFile(ini, "memory_limit = 256M\n"); },
         {"PHP version", "PHP-FPM version", "pool"}},
        // The next session over the same data root.
        {"a new manager",
         [&] {
             manager.reset();
             manager = std::make_unique<SiteManager>(context);
         },
         {}},
        {"a new manager over a damaged memory",
         [&] {
             manager.reset();
             test::writeFile(context.root.programChecks(), "{\"checks\": [");
             manager = std::make_unique<SiteManager>(context);
         },
         {"PHP version", "PHP-FPM version", "gateway", "pool"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        c.change();
        startAndStop();
        EXPECT_EQ(checksRun(log), c.checks);
    }
}

} // namespace
} // namespace kiv
