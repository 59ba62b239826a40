// Changes of PHP configuration under running sites, with Debian's php8.2 and PHP-FPM, the real
// profile preparation, and sites served for real by PHP-FPM and caddy.
#include "core/runtimechanges/RuntimeSiteWorkflow.h"

#include <map>

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include "core/foundation/CanonicalPath.h"
#include "core/foundation/KIVError.h"
#include "core/foundation/SyncWait.h"
#include "core/php/PHPConfiguration.h"
#include "core/php/PHPGlobalDefaults.h"
#include "core/php/PHPSiteSupport.h"
#include "core/runtimes/RuntimeManager.h"
#include "core/sites/SiteManager.h"
#include "core/sites/SiteServingRules.h"
#include "support/EventWait.h"
#include "support/LoopbackHttp.h"
#include "support/PHPProfilePreparation.h"
#include "support/TestEnvironment.h"

namespace kiv {
namespace {

const QString debianPHP = QStringLiteral("/usr/bin/php8.2");
/// A line that makes PHP print a start-up warning and still exit with status 0.
const QByteArray missingExtension = "extension=kiv_no_such_module.so\n";
const QString startupErrors = QStringLiteral("PHP could not load this configuration without startup errors.");

QCoro::Task<> writeText(QString path, QByteArray text)
{
    PHPConfiguration::writePrivate(text, path);
    co_return;
}

QCoro::Task<> nothingToDo()
{
    co_return;
}

QCoro::Task<> failWith(QString message)
{
    throw KIVError(message);
    co_return;
}

/// A change that writes `text` into the file at `path`.
RunStep writing(const QString &path, const QByteArray &text)
{
    return [path, text](CancellationToken) { return writeText(path, text); };
}

/// Every file below `folder` with its bytes, to prove a folder is byte for byte as it was.
std::map<QString, QByteArray> filesBelow(const QString &folder)
{
    std::map<QString, QByteArray> files;
    QDirIterator entries(folder, QDir::Files | QDir::Hidden | QDir::System, QDirIterator::Subdirectories);
    while (entries.hasNext()) {
        const QString path = entries.next();
        QFile file(path);
        EXPECT_TRUE(file.open(QIODevice::ReadOnly)) << path.toStdString();
        files[QDir(folder).relativeFilePath(path)] = file.readAll();
    }
    return files;
}

class RuntimeSiteWorkflowPHPConfigurationTest : public testing::Test
{
protected:
    RuntimeSiteWorkflowPHPConfigurationTest()
    {
        test::letSiteAccountsPass(m_folder.path());
        m_context.home = path(QStringLiteral("home"));
        m_context.environment = {{QStringLiteral("PATH"), QStringLiteral("/usr/bin:/bin")},
                                 {QStringLiteral("KIV_HOME"), m_context.root.path()}};
        m_context.homebrewPrefixes = {};
        m_context.versionedPHPFolders = {QStringLiteral("/usr/bin")};
        m_context.bunFolders = {};
        m_context.prepareConfiguration = test::preparePHPProfile;
    }
    void TearDown() override
    {
        if (m_sites) {
            m_sites->stopAll();
            syncWait(SiteManager::waitForProcessCleanup());
        }
    }

    /// The managers and the workflow, over the runtimes the context finds.
    void start()
    {
        m_runtimes = std::make_unique<RuntimeManager>(m_context);
        syncWait(m_runtimes->refresh());
        ASSERT_FALSE(m_runtimes->lastError()) << m_runtimes->lastError()->toStdString();
        // Sites without a pin run on the default; Debian's own program is the one they start with.
        m_runtimes->setDefault(installation(debianPHP));
        SiteManager::Context sites{.root = m_context.root, .serving = SiteServingRules::standard()};
        sites.ports = test::sitePortsOfItsOwn();
        sites.php = PHPSiteSupport::make({});
        m_sites = std::make_unique<SiteManager>(sites);
        m_workflow = std::make_unique<RuntimeSiteWorkflow>(m_sites.get(), m_runtimes.get());
    }

    QString path(const QString &relative) const { return m_folder.filePath(relative); }

    RuntimeInstallation installation(const QString &executable) const
    {
        for (const RuntimeInstallation &candidate : m_runtimes->installations()) {
            if (canonicalPath(candidate.executablePath) == canonicalPath(executable)) {
                return candidate;
            }
        }
        QStringList found;
        for (const RuntimeInstallation &candidate : m_runtimes->installations()) {
            found << candidate.executablePath;
        }
        ADD_FAILURE() << "no runtime " << executable.toStdString() << " among "
                      << found.join(u' ').toStdString();
        return {};
    }

    /// A site whose page shows the memory limit its PHP runs with, started on Debian's PHP
    /// unless `running` is false.
    Site phpSite(const QString &name, bool running = true)
    {
        test::writeFile(path(QStringLiteral("projects/") + name + QStringLiteral("/index.php")),
                        "<?php echo ini_get('memory_limit');");
        Site site = m_sites->link(path(QStringLiteral("projects/") + name));
        site.port = test::freeLoopbackPort();
        syncWait(m_sites->updateInBackground(site));
        if (running) {
            SiteStartOptions options;
            options.phpExecutable = installation(debianPHP).executablePath;
            test::awaitWithin(m_sites->start(site, options));
        }
        return site;
    }

    QByteArray page(const Site &site) const
    {
        return test::httpRequest(static_cast<quint16>(site.port), "/").body;
    }

    QTemporaryDir m_folder;
    RuntimeContext m_context{.root = DataRoot(m_folder.filePath(QStringLiteral("data")))};
    std::unique_ptr<RuntimeManager> m_runtimes;
    std::unique_ptr<SiteManager> m_sites;
    std::unique_ptr<RuntimeSiteWorkflow> m_workflow;
};

TEST_F(RuntimeSiteWorkflowPHPConfigurationTest, RefusesAChangeThatFailsAndPutsTheProfileBackByteForByte)
{
    start();
    const RuntimeInstallation php = installation(debianPHP);
    // A change that changes nothing passes, and leaves a prepared profile to compare against.
    const RunStep unchanged = [](CancellationToken) { return nothingToDo(); };
    test::awaitWithin(m_workflow->reconfigure(php, unchanged));
    const std::optional<PHPConfigurationProfile> profile =
        PHPConfiguration::existingProfile(debianPHP, m_context.root);
    ASSERT_TRUE(profile);
    const std::map<QString, QByteArray> before = filesBelow(profile->directory);
    const QString restored = QStringLiteral("\nThe previous PHP configuration was restored.");

    struct Case
    {
        const char *label;
        RunStep change;
        QString expected;
    };
    const Case cases[] = {
        {"a start-up warning from the user's settings", writing(profile->settingsPath(), missingExtension),
         startupErrors + restored},
        {"a start-up warning from an added scanned file",
         writing(profile->scanDirectory() + QStringLiteral("/99-added.ini"), missingExtension),
         startupErrors + restored},
        {"a change that fails by itself",
         [](CancellationToken) { return failWith(QStringLiteral("The extension could not be enabled.")); },
         QStringLiteral("The extension could not be enabled.") + restored},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        EXPECT_EQ(test::awaitOutcome(m_workflow->reconfigure(php, c.change)), c.expected);
        EXPECT_EQ(filesBelow(profile->directory), before);
        EXPECT_FALSE(m_workflow->isBusy());
    }

    // Cancelled while the change runs: the files come back and the call ends as cancelled.
    const CancellationToken cancel;
    const QString settings = profile->settingsPath();
    const RunStep cancelling = [cancel, settings](CancellationToken) {
        cancel.cancel();
        return writeText(settings, missingExtension);
    };
    EXPECT_EQ(test::awaitOutcome(m_workflow->reconfigure(php, cancelling, cancel)),
              QStringLiteral("cancelled"));
    EXPECT_EQ(filesBelow(profile->directory), before);

    bool ran = false;
    const RunStep noticed = [&ran](CancellationToken) {
        ran = true;
        return nothingToDo();
    };
    const RuntimeInstallation node{RuntimeFamily::node, QStringLiteral("22.3.0"),
                                   QStringLiteral("/usr/bin/node"), QStringLiteral("System"), false};
    EXPECT_EQ(test::awaitOutcome(m_workflow->reconfigure(node, noticed)),
              QStringLiteral("PHP configuration changes require a PHP runtime."));
    EXPECT_FALSE(ran);
}

TEST_F(RuntimeSiteWorkflowPHPConfigurationTest, ACancelAtEachStepLeavesTheRunningSiteAsItWas)
{
    // A cancel that arrives while a profile is prepared, after the preparation's own last look
    // at its token: only the workflow's check after it can keep the change from running.
    CancellationToken cancel;
    bool cancelWhilePreparing = false;
    const RuntimeContext::ConfigurationPreparer prepare = m_context.prepareConfiguration;
    m_context.prepareConfiguration = [&cancel, &cancelWhilePreparing,
                                      prepare](QString executable, QString root, CancellationToken) {
        if (cancelWhilePreparing) {
            cancel.cancel();
        }
        return prepare(std::move(executable), std::move(root), CancellationToken());
    };
    start();
    const RuntimeInstallation php = installation(debianPHP);
    const Site shop = phpSite(QStringLiteral("shop"));
    // Prepares the profile to compare against; the site restarts on it.
    test::awaitWithin(m_workflow->reconfigure(php, [](CancellationToken) { return nothingToDo(); }));
    const QByteArray limit = page(shop);
    const QUuid revision = m_sites->stopRevision(shop);
    const std::optional<PHPConfigurationProfile> profile =
        PHPConfiguration::existingProfile(debianPHP, m_context.root);
    ASSERT_TRUE(profile);
    const QString defaults = PHPGlobalDefaults::load(m_context.root).path;
    const QString defaultsFolder = QFileInfo(defaults).absolutePath();
    const std::map<QString, QByteArray> profileBefore = filesBelow(profile->directory);
    const std::map<QString, QByteArray> defaultsBefore = filesBelow(defaultsFolder);

    bool ran = false;
    // A change the runtime would start with, so that only the cancel stops it.
    const auto change = [&ran, &cancel](QString file, bool cancelling) -> RunStep {
        return [&ran, &cancel, file, cancelling](CancellationToken) {
            ran = true;
            if (cancelling) {
                cancel.cancel();
            }
            return writeText(file, "memory_limit = 321M\n");
        };
    };
    struct Case
    {
        const char *label;
        bool defaults;
        bool whilePreparing;
    };
    const Case cases[] = {
        {"a runtime's profile, while it is prepared", false, true},
        {"the global defaults, while the profiles are prepared", true, true},
        {"a runtime's profile, while the change runs", false, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        cancel = CancellationToken();
        cancelWhilePreparing = c.whilePreparing;
        ran = false;
        const RunStep step = change(c.defaults ? defaults : profile->settingsPath(), !c.whilePreparing);
        EXPECT_EQ(test::awaitOutcome(c.defaults ? m_workflow->reconfigureDefaults(step, cancel)
                                                : m_workflow->reconfigure(php, step, cancel)),
                  QStringLiteral("cancelled"));
        EXPECT_EQ(ran, !c.whilePreparing) << "a change cancelled before it began does not run";
        EXPECT_EQ(filesBelow(profile->directory), profileBefore);
        EXPECT_EQ(filesBelow(defaultsFolder), defaultsBefore);
        EXPECT_EQ(m_sites->stopRevision(shop), revision) << "the site was not restarted";
        EXPECT_EQ(page(shop), limit);
        EXPECT_FALSE(m_workflow->isBusy());
    }
}

TEST_F(RuntimeSiteWorkflowPHPConfigurationTest, RestartsExactlyTheRunningSitesOfTheChangedRuntime)
{
    start();
    const Site first = phpSite(QStringLiteral("first"));
    const Site second = phpSite(QStringLiteral("second"));
    const Site stopped = phpSite(QStringLiteral("stopped"), false);
    test::writeFile(path(QStringLiteral("projects/docs/index.html")), "<p>docs</p>");
    Site docs = m_sites->link(path(QStringLiteral("projects/docs")));
    docs.port = test::freeLoopbackPort();
    syncWait(m_sites->updateInBackground(docs));
    test::awaitWithin(m_sites->start(docs));
    const QUuid firstRevision = m_sites->stopRevision(first);
    const QUuid secondRevision = m_sites->stopRevision(second);
    const QUuid docsRevision = m_sites->stopRevision(docs);
    ASSERT_NE(page(first), QByteArray("321M"));
    const std::optional<PHPConfigurationProfile> profile =
        PHPConfiguration::existingProfile(debianPHP, m_context.root);
    ASSERT_TRUE(profile);

    test::awaitWithin(m_workflow->reconfigure(installation(debianPHP),
                                              writing(profile->settingsPath(), "memory_limit = 321M\n")));

    EXPECT_EQ(page(first), QByteArray("321M"));
    EXPECT_EQ(page(second), QByteArray("321M"));
    EXPECT_NE(m_sites->stopRevision(first), firstRevision);
    EXPECT_NE(m_sites->stopRevision(second), secondRevision);
    EXPECT_EQ(m_sites->stopRevision(docs), docsRevision) << "a static site runs on no PHP";
    EXPECT_TRUE(m_sites->state(docs).isRunning());
    EXPECT_EQ(m_sites->state(stopped), SiteState::stopped()) << "a stopped site is not started";
    EXPECT_TRUE(m_workflow->restartingSiteIDs().empty());
}

TEST_F(RuntimeSiteWorkflowPHPConfigurationTest, ValidatesTheGlobalDefaultsAgainstEveryPHPRuntime)
{
    // A second runtime: a copy of Debian's PHP in a folder of its own, at first without PHP-FPM.
    const QString side = path(QStringLiteral("side"));
    QDir().mkpath(side);
    ASSERT_TRUE(QFile::copy(debianPHP, side + QStringLiteral("/php8.2")));
    m_context.versionedPHPFolders.append(side);
    start();
    ASSERT_EQ(installation(side + QStringLiteral("/php8.2")).version, installation(debianPHP).version);
    const Site shop = phpSite(QStringLiteral("shop"));
    const QByteArray initialLimit = page(shop);
    const QString defaults = PHPGlobalDefaults::load(m_context.root).path;
    const QString folder = QFileInfo(defaults).absolutePath();
    const QString restored = QStringLiteral("\nThe previous global PHP defaults were restored.");

    std::map<QString, QByteArray> before = filesBelow(folder);
    EXPECT_EQ(test::awaitOutcome(m_workflow->reconfigureDefaults(writing(defaults, "memory_limit = 333M\n"))),
              QStringLiteral("The selected PHP installation does not include PHP-FPM. Install a complete PHP "
                             "runtime in Runtimes; KIV will not substitute the PHP development server.") +
                  restored);
    EXPECT_EQ(filesBelow(folder), before);
    EXPECT_EQ(page(shop), initialLimit);

    ASSERT_TRUE(QFile::copy(QStringLiteral("/usr/sbin/php-fpm8.2"), side + QStringLiteral("/php-fpm8.2")));
    test::awaitWithin(m_workflow->reconfigureDefaults(writing(defaults, "memory_limit = 333M\n")));
    EXPECT_EQ(page(shop), QByteArray("333M")) << "the running site restarted on the new defaults";

    before = filesBelow(folder);
    const QUuid revision = m_sites->stopRevision(shop);
    EXPECT_EQ(test::awaitOutcome(m_workflow->reconfigureDefaults(
                  writing(defaults, "memory_limit = 334M\n" + missingExtension))),
              startupErrors + restored);
    EXPECT_EQ(filesBelow(folder), before);
    EXPECT_EQ(m_sites->stopRevision(shop), revision) << "no site restarts before every runtime passed";
    EXPECT_EQ(page(shop), QByteArray("333M"));
    EXPECT_FALSE(m_workflow->isBusy());
}

} // namespace
} // namespace kiv
