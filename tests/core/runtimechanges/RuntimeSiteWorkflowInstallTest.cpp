// The install pipeline under a running site: a managed PHP update from the signed test package on
// the loopback package host, installed while a site runs on the older managed default.
#include "core/runtimechanges/RuntimeSiteWorkflow.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include "../runtimes/ManagedRuntimeKit.h"
#include "FixturePrograms.h"
#include "core/foundation/KIVError.h"
#include "core/foundation/SyncWait.h"
#include "core/packages/php/ManagedPHPCatalog.h"
#include "core/php/PHPConfiguration.h"
#include "core/php/PHPSiteSupport.h"
#include "core/runtimes/IsolatedRuntimeContext.h"
#include "core/runtimes/RuntimeManager.h"
#include "core/sites/SiteManager.h"
#include "core/sites/SiteServingRules.h"
#include "support/EventWait.h"
#include "support/LoopbackHttp.h"
#include "support/PHPProfilePreparation.h"
#include "support/TestEnvironment.h"

namespace kiv {
namespace {

RuntimeRelease release(RuntimeFamily family, const QString &version, bool isUpdate,
                       const QString &updateFrom = QStringLiteral("8.3.1"))
{
    RuntimeRelease made{family, version, {}, version};
    made.isUpdate = isUpdate;
    made.updateFromVersion = updateFrom;
    return made;
}

RuntimeInstallation runtime(RuntimeFamily family, const QString &version,
                            const QString &source = QStringLiteral("KIV"))
{
    return {family, version, QStringLiteral("/runtimes/") + version + QStringLiteral("/bin/php"), source,
            true};
}

TEST(RuntimeSiteWorkflowInstall, AdvancesTheDefaultOnlyForANewerUpdateOfTheManagedDefaultsLine)
{
    const RuntimeFamily php = RuntimeFamily::php;
    struct Case
    {
        const char *label;
        RuntimeRelease release;
        std::optional<RuntimeInstallation> previousDefault;
        bool advances;
    };
    const Case cases[] = {
        {"a newer patch of the default's line", release(php, "8.3.4", true), runtime(php, "8.3.1"), true},
        {"not offered as an update", release(php, "8.3.4", false), runtime(php, "8.3.1"), false},
        {"no default", release(php, "8.3.4", true), std::nullopt, false},
        {"another line", release(php, "8.4.2", true), runtime(php, "8.3.1"), false},
        {"the same version", release(php, "8.3.1", true), runtime(php, "8.3.1"), false},
        {"an older version", release(php, "8.3.0", true), runtime(php, "8.3.1"), false},
        {"a preview over a stable default", release(php, "8.3.5RC1", true), runtime(php, "8.3.4"), false},
        {"a preview over a preview default", release(php, "8.5.0RC2", true), runtime(php, "8.5.0RC1"), true},
        {"a stable release over a preview default", release(php, "8.5.0", true), runtime(php, "8.5.0RC2"),
         true},
        {"an external default", release(php, "8.3.4", true), runtime(php, "8.3.1", "Homebrew"), false},
        {"a default of another family", release(php, "8.3.4", true), runtime(RuntimeFamily::node, "8.3.1"),
         false},
        {"a Node.js update of the major line", release(RuntimeFamily::node, "22.4.0", true),
         RuntimeInstallation{RuntimeFamily::node, "22.3.0", "/n/22.3.0/bin/node", "KIV", true}, true},
        {"a version that sorts as a number, not as text", release(php, "8.3.10", true), runtime(php, "8.3.9"),
         true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        EXPECT_EQ(RuntimeSiteWorkflow::shouldAdvanceDefault(c.release, c.previousDefault), c.advances);
    }
}

/// Lays out a managed Node.js release the way an install leaves it, then lets the runtime
/// manager find it; `meanwhile` plays what someone else does while the install runs.
QCoro::Task<> layOutNode(RuntimeManager *runtimes, QString version, std::function<void()> meanwhile)
{
    if (!version.isEmpty()) {
        test::writeFile(runtimes->root().runtimeFamily(QStringLiteral("node")) + u'/' + version +
                            QStringLiteral("/bin/node"),
                        "#!/bin/sh\necho v" + version.toUtf8() + "\n", 0755);
    }
    co_await runtimes->refresh();
    if (meanwhile) {
        meanwhile();
    }
}

TEST(RuntimeSiteWorkflowInstall, MovesTheDefaultOnlyWhenNobodyElseDidAndNothingRefused)
{
    QTemporaryDir folder;
    RuntimeContext context = test::isolatedRuntimeContext(folder.path());
    RuntimeManager runtimes(context);
    SiteManager sites(SiteManager::Context{
        .root = context.root, .serving = SiteServingRules::standard(), .ports = test::sitePortsOfItsOwn()});
    RuntimeSiteWorkflow workflow(&sites, &runtimes);
    RuntimeManager *manager = &runtimes;
    syncWait(layOutNode(manager, QStringLiteral("22.3.0"), {}));
    syncWait(layOutNode(manager, QStringLiteral("21.7.0"), {}));
    const auto managedNode = [manager](const QString &version) {
        for (const RuntimeInstallation &installation : manager->installations()) {
            if (installation.family == RuntimeFamily::node && installation.version == version) {
                return installation;
            }
        }
        ADD_FAILURE() << "no Node.js " << version.toStdString();
        return RuntimeInstallation{};
    };
    const auto defaultVersion = [manager] {
        return manager->defaultInstallation(RuntimeFamily::node).value_or(RuntimeInstallation{}).version;
    };
    const auto update = [](const QString &version) {
        RuntimeRelease made{RuntimeFamily::node, version, {}, QStringLiteral("v") + version};
        made.isUpdate = true;
        made.updateFromVersion = QStringLiteral("22.3.0");
        return made;
    };
    const auto installing = [manager](const QString &version, std::function<void()> meanwhile = {}) {
        return RunStep([manager, version, meanwhile](CancellationToken) {
            return layOutNode(manager, version, meanwhile);
        });
    };

    struct Case
    {
        const char *label;
        QString version;
        RuntimeSiteWorkflow::ActivationCheck check;
        RunStep operation;
        QString outcome;
        QString defaultAfter;
    };
    const RuntimeSiteWorkflow::ActivationCheck refusing = [] {
        throw KIVError(QStringLiteral("The reviewed update no longer matches."));
    };
    const Case cases[] = {
        {"the user picks another default meanwhile",
         "22.4.0",
         {},
         installing("22.4.0", [manager, managedNode] { manager->setDefault(managedNode("21.7.0")); }),
         "ok",
         "21.7.0"},
        {"the caller's check refuses", "22.5.0", refusing, installing("22.5.0"),
         "The reviewed update no longer matches.", "22.3.0"},
        {"the install step leaves nothing installed",
         "22.6.0",
         {},
         installing({}),
         "The download did not install Node.js 22.6.0. Refresh the runtime list and try again.",
         "22.3.0"},
        {"an update of the default's line", "22.7.0", {}, installing("22.7.0"), "ok", "22.7.0"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        runtimes.setDefault(managedNode("22.3.0"));
        EXPECT_EQ(test::awaitOutcome(workflow.install(update(c.version), false, c.check, c.operation)),
                  c.outcome);
        EXPECT_EQ(defaultVersion(), c.defaultAfter);
        EXPECT_FALSE(workflow.isBusy());
    }
}

QCoro::Task<> nothing()
{
    co_return;
}

/// Runs `first`, then replaces the PHP-FPM of the runtime it installed with a program that fails:
/// an install whose new runtime cannot serve sites.
QCoro::Task<> installThenBreak(RunStep first, QString fpm, CancellationToken cancel)
{
    QCoro::Task<> install = first(std::move(cancel));
    co_await std::move(install);
    QFile::remove(fpm);
    test::writeFile(fpm, "#!/bin/sh\necho 'php-fpm: broken on purpose' >&2\nexit 1\n", 0755);
}

class RuntimeSiteWorkflowInstallTest : public testing::Test
{
protected:
    RuntimeSiteWorkflowInstallTest()
    {
        test::letSiteAccountsPass(m_folder.path());
        m_context = test::isolatedRuntimeContext(m_folder.path());
        m_context.downloads = m_kit.publishPHP(&m_packageID);
        m_context.prepareConfiguration = test::preparePHPProfile;
    }
    void TearDown() override
    {
        if (m_sites) {
            m_sites->stopAll();
            syncWait(SiteManager::waitForProcessCleanup());
        }
    }

    QString path(const QString &relative) const { return m_folder.filePath(relative); }

    /// A managed PHP runtime one patch older than the package: the PHP stand-in as its command
    /// line, and Debian's PHP-FPM behind a launcher that reports the older version.
    QString writeOlderRuntime(const QString &version)
    {
        const QString folder = m_context.root.runtimeFamily(QStringLiteral("php")) + u'/' + version;
        QDir().mkpath(folder + QStringLiteral("/libexec"));
        EXPECT_TRUE(
            QFile::link(QString::fromUtf8(test::phpStandInProgram), folder + QStringLiteral("/libexec/php")));
        test::writeFile(folder + QStringLiteral("/bin/php"),
                        "#!/bin/sh\nKIV_STANDIN_PHP_VERSION=" + version.toUtf8() + " exec " +
                            folder.toUtf8() + "/libexec/php \"$@\"\n",
                        0755);
        test::writeFile(folder + QStringLiteral("/bin/php-fpm"),
                        "#!/bin/sh\nfor option in \"$@\"; do\n  if [ \"$option\" = -v ]; then\n"
                        "    echo 'PHP " +
                            version.toUtf8() +
                            " (fpm-fcgi) (built: Jan  1 2026 00:00:00)'\n"
                            "    exit 0\n  fi\ndone\nexec /usr/sbin/php-fpm8.2 \"$@\"\n",
                        0755);
        return folder + QStringLiteral("/bin/php");
    }

    void start()
    {
        m_runtimes = std::make_unique<RuntimeManager>(m_context);
        syncWait(m_runtimes->refresh());
        ASSERT_FALSE(m_runtimes->lastError()) << m_runtimes->lastError()->toStdString();
        SiteManager::Context sites{.root = m_context.root, .serving = SiteServingRules::standard()};
        sites.ports = test::sitePortsOfItsOwn();
        sites.php = PHPSiteSupport::make({});
        m_sites = std::make_unique<SiteManager>(sites);
        m_workflow = std::make_unique<RuntimeSiteWorkflow>(m_sites.get(), m_runtimes.get());
    }

    /// A site that follows the default and whose page names the php.ini its PHP-FPM reads: the
    /// profile of the runtime it runs on.
    Site runningSite(const QString &php)
    {
        test::writeFile(path(QStringLiteral("projects/shop/index.php")), "<?php echo php_ini_loaded_file();");
        Site site = m_sites->link(path(QStringLiteral("projects/shop")));
        site.port = test::freeLoopbackPort();
        syncWait(m_sites->updateInBackground(site));
        SiteStartOptions options;
        options.phpExecutable = php;
        test::awaitWithin(m_sites->start(site, options));
        return site;
    }

    QByteArray profileIni(const QString &php) const
    {
        const std::optional<PHPConfigurationProfile> profile =
            PHPConfiguration::existingProfile(php, m_context.root);
        return profile ? profile->iniPath().toUtf8() : QByteArray("no profile");
    }

    QByteArray page(const Site &site) const
    {
        return test::httpRequest(static_cast<quint16>(site.port), "/").body;
    }

    test::ManagedRuntimeKit m_kit;
    // The package's own "bin/php" is the stand-in: it reports the package's version.
    test::ScopedEnvironmentVariable m_standInVersion{"KIV_STANDIN_PHP_VERSION",
                                                     test::ManagedRuntimeKit::phpVersion()};
    QTemporaryDir m_folder;
    QString m_packageID;
    RuntimeContext m_context{.root = DataRoot(m_folder.filePath(QStringLiteral("data")))};
    std::unique_ptr<RuntimeManager> m_runtimes;
    std::unique_ptr<SiteManager> m_sites;
    std::unique_ptr<RuntimeSiteWorkflow> m_workflow;
};

TEST_F(RuntimeSiteWorkflowInstallTest,
       AnUpdateOfTheManagedDefaultMovesTheDefaultAndTheSiteAndAFailedOneIsUndone)
{
    const QString version = test::ManagedRuntimeKit::phpVersion();
    const QStringList parts = version.split(u'.');
    ASSERT_GT(parts.at(2).toInt(), 0);
    const QString older = parts.at(0) + u'.' + parts.at(1) + u'.' + QString::number(parts.at(2).toInt() - 1);
    const QString olderPHP = writeOlderRuntime(older);
    start();
    // A copy: choosing the default replaces the manager's list.
    const std::vector<RuntimeInstallation> found = m_runtimes->installations();
    for (const RuntimeInstallation &installation : found) {
        if (installation.executablePath == olderPHP) {
            m_runtimes->setDefault(installation);
        }
    }
    const std::optional<RuntimeInstallation> previous = m_runtimes->defaultInstallation(RuntimeFamily::php);
    ASSERT_TRUE(previous);
    ASSERT_EQ(previous->executablePath, olderPHP);
    const Site site = runningSite(olderPHP);
    const QByteArray olderPage = page(site);
    ASSERT_EQ(olderPage, profileIni(olderPHP));

    RuntimeRelease update{RuntimeFamily::php,
                          version,
                          {},
                          QStringLiteral("staticphp-") + version + u'-' + ManagedPHPCatalog::architecture()};
    update.publishedPackageID = m_packageID;
    update.isUpdate = true;
    update.updateFromVersion = older;
    const QString updatedFolder = m_context.root.runtimeFamily(QStringLiteral("php")) + u'/' + version;

    // The new runtime's PHP-FPM cannot start the site: the default and the site go back.
    const RunStep standard = m_workflow->standardInstallOperation(update, false);
    const QString fpm = updatedFolder + QStringLiteral("/bin/php-fpm");
    const RunStep breaking = [standard, fpm](CancellationToken cancel) {
        return installThenBreak(standard, fpm, std::move(cancel));
    };
    const QString failure =
        test::awaitOutcome(m_workflow->install(update, false, {}, breaking), std::chrono::minutes(3));
    EXPECT_TRUE(failure.startsWith(QStringLiteral("Could not start the selected runtime:\nshop: ")))
        << failure.toStdString();
    EXPECT_TRUE(failure.endsWith(
        QStringLiteral("\n\nThe previous default was restored.\nThe site is running again on "
                       "the previous runtime.\nThe downloaded version remains installed. "
                       "Resolve the startup error before trying it again.")))
        << failure.toStdString();
    EXPECT_EQ(m_runtimes->defaultInstallation(RuntimeFamily::php)->executablePath, olderPHP);
    EXPECT_EQ(page(site), olderPage);
    EXPECT_TRUE(QFileInfo::exists(updatedFolder)) << "the download stays installed";
    EXPECT_FALSE(m_workflow->isBusy());

    // Without the broken runtime, the same update moves the default and the site.
    const std::vector<RuntimeInstallation> installed = m_runtimes->installations();
    for (const RuntimeInstallation &installation : installed) {
        if (installation.isManaged() && installation.version == version) {
            test::awaitWithin(m_runtimes->uninstall(installation));
        }
    }
    test::awaitWithin(m_workflow->install(update), std::chrono::minutes(3));
    const std::optional<RuntimeInstallation> now = m_runtimes->defaultInstallation(RuntimeFamily::php);
    ASSERT_TRUE(now);
    EXPECT_EQ(now->version, version);
    EXPECT_TRUE(now->isManaged());
    EXPECT_EQ(page(site), profileIni(now->executablePath));
    EXPECT_FALSE(m_workflow->isBusy());

    // The same version again is refreshed in place, inside its configuration transaction: the
    // caller's check runs once, after the install step, and the site restarts on the same program.
    int checks = 0;
    const RuntimeSiteWorkflow::ActivationCheck counted = [&checks] { ++checks; };
    const RunStep alreadyInstalled = [](CancellationToken) { return nothing(); };
    const QUuid revision = m_sites->stopRevision(site);
    test::awaitWithin(m_workflow->install(update, false, counted, alreadyInstalled));
    EXPECT_EQ(checks, 1);
    EXPECT_NE(m_sites->stopRevision(site), revision);
    EXPECT_TRUE(m_sites->state(site).isRunning());
    const RuntimeSiteWorkflow::ActivationCheck refused = [] {
        throw KIVError(QStringLiteral("The reviewed update no longer matches."));
    };
    EXPECT_EQ(test::awaitOutcome(m_workflow->install(update, false, refused, alreadyInstalled)),
              QStringLiteral(
                  "The reviewed update no longer matches.\nThe previous PHP configuration was restored."));
    EXPECT_EQ(m_runtimes->defaultInstallation(RuntimeFamily::php), now);
    EXPECT_TRUE(m_sites->state(site).isRunning());
}

} // namespace
} // namespace kiv
