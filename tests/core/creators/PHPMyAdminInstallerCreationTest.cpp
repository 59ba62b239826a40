#include <sys/stat.h>
#include <unistd.h>

#include <functional>

#include <gtest/gtest.h>

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QNetworkProxy>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>

#include "../externaldb/RealDatabaseServers.h"
#include "CreatorsTestSupport.h"
#include "core/creators/PHPMyAdminInstaller.h"
#include "core/foundation/CancellationToken.h"
#include "core/foundation/SyncWait.h"
#include "core/php/PHPConfiguration.h"
#include "core/php/PHPSiteSupport.h"
#include "core/sites/SiteManager.h"
#include "core/sites/SiteServingRules.h"
#include "core/software/RuntimeProject.h"
#include "package-kit/FixturePlaces.h"
#include "package-kit/LoopbackPackageOrigin.h"
#include "support/EventWait.h"
#include "support/TestEnvironment.h"

namespace kiv {
namespace {

const PHPMyAdminInstaller::Hosts productionHosts;

QString rootNameOf(const QString &version)
{
    return QStringLiteral("phpMyAdmin-") + version + QStringLiteral("-all-languages");
}

QString archivePathOf(const QString &version)
{
    return QStringLiteral("/phpMyAdmin/") + version + u'/' + rootNameOf(version) + QStringLiteral(".zip");
}

QString feedPath()
{
    return QStringLiteral("/home_page/version.json");
}

/// The five files every release holds, and an autoloader that loads nothing.
void writeSmallTree(const QString &tree)
{
    test::writeFile(tree + QStringLiteral("/index.php"), "<?php echo 'phpMyAdmin';\n");
    test::writeFile(tree + QStringLiteral("/vendor/autoload.php"), "<?php\n");
    test::writeFile(tree + QStringLiteral("/libraries/classes/Version.php"), "<?php\n");
    test::writeFile(tree + QStringLiteral("/LICENSE"), "GPL-2.0\n");
    test::writeFile(tree + QStringLiteral("/config.sample.inc.php"), "<?php\n");
}

/// `member` of `folder` as a zip archive; `options` go to bsdtar before the member (renames).
QByteArray zipped(const QString &folder, const QString &member, const QStringList &options = {})
{
    QTemporaryDir out;
    const QString archive = out.filePath(QStringLiteral("a.zip"));
    QProcess tool;
    tool.start(QStringLiteral("/usr/bin/bsdtar"),
               QStringList{QStringLiteral("--format"), QStringLiteral("zip"), QStringLiteral("-cf"), archive,
                           QStringLiteral("-C"), folder} +
                   options + QStringList{member});
    EXPECT_TRUE(tool.waitForFinished(120'000) && tool.exitCode() == 0)
        << tool.readAllStandardError().toStdString();
    QFile file(archive);
    EXPECT_TRUE(file.open(QIODevice::ReadOnly));
    return file.readAll();
}

QStringList entriesOf(const QString &folder)
{
    return QDir(folder).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System);
}

QCoro::Task<PHPConfigurationProfile> bareProfile(QString directory, QString executable)
{
    co_return PHPConfigurationProfile{.directory = directory, .executable = executable, .version = {}};
}

class PHPMyAdminCreationTest : public ::testing::Test
{
protected:
    PHPMyAdminInstaller::Context context() const
    {
        const QString root = m_root.path();
        return PHPMyAdminInstaller::Context{
            .root = DataRoot(root),
            .prepareConfiguration =
                [root](QString executable, CancellationToken cancel) {
                    return PHPConfiguration::prepare(std::move(executable), DataRoot(root),
                                                     PrebuiltPHPDownload::Configuration{}, std::move(cancel));
                },
            .hosts = productionHosts,
            .session = m_origin.sessionConfiguration(),
            .temporaryFolder = {},
            .fetch = {},
        };
    }

    PHPMyAdminProjectOptions options(const QString &name = QStringLiteral("pma"),
                                     std::int64_t port = 3306) const
    {
        return PHPMyAdminProjectOptions::make(name, m_parent.path(), QStringLiteral("localhost"), port);
    }

    /// Publishes a feed naming `version` as latest with `requirement`, the archive and its checksum.
    void publish(const QString &version, const QByteArray &archive,
                 const QString &requirement = QStringLiteral(">=7.2.5,<9.0")) const
    {
        const QByteArray feed = R"({"date":"2025-01-21","version":")" + version.toUtf8() +
                                R"(","releases":[{"version":")" + version.toUtf8() + R"(","php_versions":")" +
                                requirement.toUtf8() + R"("}]})";
        m_origin.publish(feedPath(), feed);
        m_origin.publish(archivePathOf(version), archive);
        m_origin.publish(archivePathOf(version) + QStringLiteral(".sha256"),
                         QCryptographicHash::hash(archive, QCryptographicHash::Sha256).toHex() + "  " +
                             rootNameOf(version).toUtf8() + ".zip\n");
    }

    /// The creations' working folders, which lie in KIV's cache so that the next launch removes
    /// one that a crash left.
    QStringList workingFolders() const
    {
        return QDir(m_root.filePath(QStringLiteral("cache")))
            .entryList({QStringLiteral(".creation-*")}, QDir::AllEntries | QDir::Hidden);
    }

    /// What a creation left behind: working folders, phpMyAdmin temporary folders and the site.
    QStringList leftovers(const QString &name = QStringLiteral("pma")) const
    {
        QStringList found = workingFolders();
        for (const QString &cache : entriesOf(m_root.filePath(QStringLiteral("cache/phpmyadmin")))) {
            found << QStringLiteral("cache/") + cache;
        }
        if (QFileInfo::exists(m_parent.filePath(name))) {
            found << QStringLiteral("site");
        }
        return found;
    }

    test::TemporaryDataRoot m_root;
    QTemporaryDir m_served;
    test::LoopbackPackageOrigin m_origin{m_served.path(), {productionHosts.feed, productionHosts.files}};
    QTemporaryDir m_parent;
    QTemporaryDir m_sources;
};

TEST(PHPMyAdminInstaller, OffersStableRuntimesFromSevenTwoFiveBelowNineWithKIVsOwnFirst)
{
    const auto php = [](const char *version, const char *source, const char *path = "/usr/bin/php") {
        return RuntimeInstallation::make(RuntimeFamily::php, QString::fromLatin1(version),
                                         QString::fromLatin1(path), QString::fromLatin1(source));
    };
    const RuntimeInstallation node =
        RuntimeInstallation::make(RuntimeFamily::node, QStringLiteral("22.1.0"),
                                  QStringLiteral("/usr/bin/node"), QStringLiteral("System"));
    const std::vector<RuntimeInstallation> installed{
        node,
        php("8.4.1", "System", "/usr/bin/php8.4"),
        php("7.2.4", "System"),
        php("9.0.0", "System"),
        php("9.1.0", "KIV"),
        php("8.5.0RC1", "KIV"),
        php("8.4", "KIV"),
        php("7.2.5", "Homebrew", "/b/php"),
        php("8.2.10", "KIV", "/k/php"),
        php("7.2.5", "Homebrew", "/a/php"),
        php("7.2.5", "Apt", "/c/php"),
    };
    QStringList offered;
    for (const RuntimeInstallation &runtime : PHPMyAdminInstaller::compatibleInstallations(installed)) {
        offered << runtime.version + u' ' + runtime.source + u' ' + runtime.executablePath;
    }
    EXPECT_EQ(
        offered,
        (QStringList{QStringLiteral("8.2.10 KIV /k/php"), QStringLiteral("8.4.1 System /usr/bin/php8.4"),
                     QStringLiteral("7.2.5 Apt /c/php"), QStringLiteral("7.2.5 Homebrew /a/php"),
                     QStringLiteral("7.2.5 Homebrew /b/php")}));
    EXPECT_TRUE(PHPMyAdminInstaller::compatibleInstallations({node}).empty());
}

TEST_F(PHPMyAdminCreationTest, RefusesUnsuitableRuntimesBeforeChangingAnything)
{
    PHPMyAdminInstaller installer(context());
    // The program itself lies in the other tool's folder; the path handed in only links there.
    const QString ruru = m_sources.filePath(QStringLiteral("linked-php"));
    test::writeFile(m_sources.filePath(QStringLiteral("RURU.app/bin/php")), "#!/bin/sh\n", 0755);
    ASSERT_TRUE(QFile::link(m_sources.filePath(QStringLiteral("RURU.app/bin/php")), ruru));
    const QString refusal = QStringLiteral("Choose an installed stable PHP runtime for phpMyAdmin.");
    struct Case
    {
        const char *label;
        RuntimeInstallation runtime;
        PHPMyAdminProjectOptions options;
        QString expected;
    };
    const RuntimeInstallation php = test::debianPHP();
    const Case cases[] = {
        {"Node.js",
         RuntimeInstallation::make(RuntimeFamily::node, php.version, php.executablePath, php.source),
         options(), refusal},
        {"release candidate",
         RuntimeInstallation::make(RuntimeFamily::php, QStringLiteral("8.5.0RC1"), php.executablePath,
                                   php.source),
         options(), refusal},
        {"another tool's folder",
         RuntimeInstallation::make(RuntimeFamily::php, php.version, ruru, php.source), options(), refusal},
        {"no program",
         RuntimeInstallation::make(RuntimeFamily::php, php.version, m_sources.filePath(QStringLiteral("php")),
                                   php.source),
         options(), refusal},
        {"options first",
         RuntimeInstallation::make(RuntimeFamily::node, php.version, php.executablePath, php.source),
         options(QStringLiteral("Bad")),
         QStringLiteral("Use lowercase letters, numbers and hyphens for the project name.")},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        EXPECT_EQ(test::awaitOutcome(installer.create(c.options, c.runtime)), c.expected);
        EXPECT_FALSE(installer.isCreating());
        EXPECT_EQ(installer.progress(), QString());
    }
    EXPECT_TRUE(m_origin.requests().empty());
    EXPECT_EQ(leftovers(), QStringList());
}

TEST_F(PHPMyAdminCreationTest, CreatesASiteFolderInOneMoveAcrossFileSystems)
{
    // The working folder lies on the disk, the projects on a memory file system: the finished
    // tree cannot be renamed across, and must still arrive whole in one last step.
    QTemporaryDir memoryParent(QStringLiteral("/dev/shm/kiv-pma-XXXXXX"));
    ASSERT_TRUE(memoryParent.isValid());
    writeSmallTree(m_sources.filePath(rootNameOf(QStringLiteral("5.2.9"))));
    publish(QStringLiteral("5.2.9"), zipped(m_sources.path(), rootNameOf(QStringLiteral("5.2.9"))));
    PHPMyAdminInstaller installer(context());
    QStringList progress;
    QStringList workingWhileConfiguring;
    QObject::connect(&installer, &PHPMyAdminInstaller::changed, [&] {
        if (!installer.progress().isEmpty() &&
            (progress.isEmpty() || progress.last() != installer.progress())) {
            progress << installer.progress();
            if (installer.progress() == QStringLiteral("Configuring browser sign-in…")) {
                workingWhileConfiguring = workingFolders();
            }
        }
    });
    const RuntimeInstallation php = test::debianPHP();
    const PHPMyAdminProjectOptions chosen = PHPMyAdminProjectOptions::make(
        QStringLiteral("db-admin"), memoryParent.path(), QStringLiteral("::1"), 3307);
    const PHPMyAdminProjectResult result = test::awaitWithin(installer.create(chosen, php));

    const QString site = memoryParent.filePath(QStringLiteral("db-admin"));
    EXPECT_EQ(result, (PHPMyAdminProjectResult{
                          .directory = site, .version = QStringLiteral("5.2.9"), .phpVersion = php.version}));
    EXPECT_EQ(progress, (QStringList{QStringLiteral("Checking the latest phpMyAdmin release…"),
                                     QStringLiteral("Downloading phpMyAdmin 5.2.9…"),
                                     QStringLiteral("Verifying and unpacking phpMyAdmin…"),
                                     QStringLiteral("Configuring browser sign-in…"),
                                     QStringLiteral("phpMyAdmin is ready")}));
    EXPECT_FALSE(installer.isCreating());
    EXPECT_EQ(workingWhileConfiguring.size(), 1) << "the download was unpacked in KIV's cache";
    EXPECT_EQ(workingFolders(), QStringList());
    EXPECT_TRUE(QFileInfo(site + QStringLiteral("/libraries/classes/Version.php")).isFile());
    // As root the group bits show the one account let read it besides (the mask of its entry).
    EXPECT_EQ(test::permissionBits(site + QStringLiteral("/config.inc.php")), ::geteuid() == 0 ? 0640 : 0600);
    QFile pin(site + QStringLiteral("/.php-version"));
    ASSERT_TRUE(pin.open(QIODevice::ReadOnly));
    EXPECT_EQ(pin.readAll(), php.version.section(u'.', 0, 1).toUtf8() + '\n');
    // The pin makes the site run on the chosen release line, not on the newest PHP installed.
    const RuntimeInstallation newer = RuntimeInstallation::make(
        RuntimeFamily::php, QStringLiteral("8.4.1"), QStringLiteral("/opt/php"), QStringLiteral("KIV"));
    EXPECT_EQ(RuntimeProject::resolve({newer, php}, RuntimeFamily::php,
                                      RuntimeProject::pin(RuntimeFamily::php, site, std::nullopt, false), {}),
              php);
    EXPECT_EQ(entriesOf(memoryParent.path()), QStringList{QStringLiteral("db-admin")});

    // The configuration names the site's own temporary folder, the only thing left under the root.
    const QStringList caches = entriesOf(m_root.filePath(QStringLiteral("cache/phpmyadmin")));
    ASSERT_EQ(caches.size(), 1);
    const QString temporary = m_root.filePath(QStringLiteral("cache/phpmyadmin/") + caches.first());
    EXPECT_EQ(test::permissionBits(temporary), 0700);
    QProcess read;
    read.start(php.executablePath,
               {QStringLiteral("-r"),
                QStringLiteral("require $argv[1]; echo json_encode([$cfg['TempDir'], "
                               "$cfg['Servers'][1]['host'], strlen($cfg['blowfish_secret'])]);"),
                site + QStringLiteral("/config.inc.php")});
    ASSERT_TRUE(read.waitForFinished(30'000));
    EXPECT_EQ(QString::fromUtf8(read.readAllStandardOutput()),
              QStringLiteral(R"([")") + QString(temporary).replace(u'/', QStringLiteral("\\/")) +
                  QStringLiteral(R"(","::1",32])"));
    EXPECT_EQ(workingFolders(), QStringList());
}

TEST_F(PHPMyAdminCreationTest, FailsWithoutLeavingAnythingBehind)
{
    const QString version = QStringLiteral("5.2.9");
    const QString tree = m_sources.filePath(rootNameOf(version));
    writeSmallTree(tree);
    const QByteArray good = zipped(m_sources.path(), rootNameOf(version));
    test::writeFile(tree + QStringLiteral("/evil.php"), "<?php\n");
    const QByteArray escaping =
        zipped(m_sources.path(), rootNameOf(version),
               {QStringLiteral("-P"), QStringLiteral("-s"), QStringLiteral(",/evil.php$,/../../evil.php,")});
    QFile::remove(tree + QStringLiteral("/evil.php"));
    // The small tree changed in one way, as an archive.
    const auto variant = [&](const std::function<void(const QString &)> &change) {
        QTemporaryDir copy;
        QProcess::execute(QStringLiteral("cp"), {QStringLiteral("-r"), tree, copy.path()});
        change(copy.filePath(rootNameOf(version)));
        return zipped(copy.path(), rootNameOf(version));
    };
    const QByteArray incomplete = variant([](const QString &changed) {
        QFile::remove(changed + QStringLiteral("/libraries/classes/Version.php"));
        QDir().mkpath(changed + QStringLiteral("/libraries/classes/Version.php"));
    });
    const QByteArray configured = variant([](const QString &changed) {
        test::writeFile(changed + QStringLiteral("/config.inc.php"), "<?php\n");
    });
    const QByteArray pinned =
        variant([](const QString &changed) { QDir().mkpath(changed + QStringLiteral("/.php-version")); });

    struct Case
    {
        const char *label;
        std::function<void()> serve;
        QString expected;
    };
    const QString archive = archivePathOf(version);
    const Case cases[] = {
        {"requirement excludes the runtime", [&] { publish(version, good, QStringLiteral(">=8.3,<9.0")); },
         QStringLiteral(
             "phpMyAdmin 5.2.9 supports PHP >=8.3,<9.0. Choose a compatible stable PHP version, or "
             "install one from the PHP tab first.")},
        {"feed unavailable",
         [&] {
             publish(version, good);
             m_origin.setFault(feedPath(), {.failureCount = 1, .failureStatus = 503});
         },
         QStringLiteral("The phpMyAdmin download server returned HTTP 503. Try creating the site again.")},
        {"archive missing",
         [&] {
             publish(version, good);
             m_origin.setFault(archive, {.failureCount = 1, .failureStatus = 404});
         },
         QStringLiteral("The phpMyAdmin download server returned HTTP 404. Try creating the site again.")},
        {"checksum of another archive",
         [&] {
             publish(version, good);
             m_origin.publish(archive, incomplete);
         },
         QStringLiteral("phpMyAdmin's official archive checksum did not match. The download was discarded.")},
        {"checksum file too large",
         [&] {
             publish(version, good);
             m_origin.publish(archive + QStringLiteral(".sha256"), QByteArray(513, ' '));
         },
         QStringLiteral("The phpMyAdmin download exceeds its size limit.")},
        {"member escaping the tree", [&] { publish(version, escaping); },
         QStringLiteral("The phpMyAdmin archive contains an unsafe path, link, or oversized file.")},
        {"version file is a folder", [&] { publish(version, incomplete); },
         QStringLiteral("The phpMyAdmin download is incomplete. No site was created.")},
        {"brings a configuration", [&] { publish(version, configured); },
         QStringLiteral("The phpMyAdmin archive unexpectedly includes a user configuration.")},
        {"brings a runtime pin", [&] { publish(version, pinned); },
         QStringLiteral("The phpMyAdmin archive unexpectedly includes a PHP runtime pin.")},
    };
    PHPMyAdminInstaller installer(context());
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        m_origin.clearFaults();
        c.serve();
        EXPECT_EQ(test::awaitOutcome(installer.create(options(), test::debianPHP())), c.expected);
        EXPECT_EQ(installer.progress(), QStringLiteral("Creation failed"));
        EXPECT_FALSE(installer.isCreating());
        EXPECT_EQ(leftovers(), QStringList());
        EXPECT_FALSE(QFileInfo::exists(m_root.filePath(QStringLiteral("cache/evil.php"))));
    }

    // A runtime whose profile loads none of its shared extensions.
    const QString bare = m_sources.filePath(QStringLiteral("bare-profile"));
    test::writeFile(bare + QStringLiteral("/php.ini"), "");
    PHPMyAdminInstaller::Context withoutExtensions = context();
    withoutExtensions.prepareConfiguration = [bare](QString executable, CancellationToken) {
        return bareProfile(bare, std::move(executable));
    };
    PHPMyAdminInstaller missingExtensions(withoutExtensions);
    m_origin.clearFaults();
    publish(version, good);
    EXPECT_EQ(test::awaitOutcome(missingExtensions.create(options(), test::debianPHP())),
              QStringLiteral("phpMyAdmin requires the PHP extension ctype."));
    EXPECT_EQ(leftovers(), QStringList());

    // Offline: the network's own text gives way to one sentence naming the server not reached.
    PHPMyAdminInstaller::Context offline = context();
    offline.session = NetworkSessionConfiguration{
        .tls = std::nullopt,
        .proxy =
            QNetworkProxy(QNetworkProxy::HttpProxy, QStringLiteral("127.0.0.1"), test::freeLoopbackPort()),
        .connections = {}};
    PHPMyAdminInstaller unreachable(offline);
    EXPECT_EQ(
        test::awaitOutcome(unreachable.create(options(), test::debianPHP())),
        QStringLiteral("KIV could not reach www.phpmyadmin.net to download phpMyAdmin; check the internet "
                       "connection and try again."));
    EXPECT_EQ(leftovers(), QStringList());

    // Another program takes the name while the site is being configured: its folder stays as it is.
    m_origin.clearFaults();
    publish(version, good);
    const QString taken = m_parent.filePath(QStringLiteral("pma"));
    test::TriggerWhen takeName(
        [&] { return installer.progress() == QStringLiteral("Configuring browser sign-in…"); },
        [&] { test::writeFile(taken + QStringLiteral("/mine.txt"), "mine"); });
    EXPECT_EQ(test::awaitOutcome(installer.create(options(), test::debianPHP())),
              QStringLiteral(
                  "A file or folder with that name already exists. Existing projects are never replaced."));
    EXPECT_TRUE(takeName.fired());
    EXPECT_EQ(entriesOf(taken), QStringList{QStringLiteral("mine.txt")});
    EXPECT_EQ(leftovers(), QStringList{QStringLiteral("site")});
}

TEST_F(PHPMyAdminCreationTest, RunsOneCreationAtATimeAndStopsWhenCancelled)
{
    const QString version = QStringLiteral("5.2.9");
    writeSmallTree(m_sources.filePath(rootNameOf(version)));
    publish(version, zipped(m_sources.path(), rootNameOf(version)));
    m_origin.setFault(archivePathOf(version), {.stallAfter = 100});
    PHPMyAdminInstaller installer(context());
    const CancellationToken cancel;
    QCoro::Task<PHPMyAdminProjectResult> first = installer.create(options(), test::debianPHP(), cancel);
    EXPECT_EQ(test::awaitOutcome(installer.create(options(QStringLiteral("other")), test::debianPHP())),
              QStringLiteral("A phpMyAdmin site is already being created."));
    EXPECT_TRUE(installer.isCreating());
    EXPECT_EQ(installer.progress(), QStringLiteral("Checking the latest phpMyAdmin release…"));

    test::TriggerWhen cancelDownload(
        [&] { return m_origin.requestCount(archivePathOf(version), productionHosts.files) == 1; },
        [&] { cancel.cancel(); });
    EXPECT_EQ(test::awaitOutcome(std::move(first)), QStringLiteral("cancelled"));
    EXPECT_TRUE(cancelDownload.fired());
    EXPECT_EQ(installer.progress(), QStringLiteral("Creation cancelled"));
    EXPECT_FALSE(installer.isCreating());
    EXPECT_EQ(leftovers(), QStringList());
}

/// Stops the sites' programs however the test ends.
struct StopSites
{
    SiteManager &sites;
    ~StopSites()
    {
        sites.stopAll();
        syncWait(SiteManager::waitForProcessCleanup());
    }
};

/// Runs curl with a cookie jar; the body of the last answer.
QString browse(const QString &jar, const QStringList &arguments)
{
    QProcess curl;
    curl.start(QStringLiteral("/usr/bin/curl"),
               QStringList{QStringLiteral("--silent"), QStringLiteral("--location"),
                           QStringLiteral("--max-time"), QStringLiteral("60"), QStringLiteral("--cookie"),
                           jar, QStringLiteral("--cookie-jar"), jar} +
                   arguments);
    EXPECT_TRUE(curl.waitForFinished(90'000) && curl.exitCode() == 0)
        << curl.readAllStandardError().toStdString();
    return QString::fromUtf8(curl.readAllStandardOutput());
}

/// Signs in through phpMyAdmin's own form: the token and session of the form page, then the POST.
QString signIn(quint16 port, const QString &jar, const QString &user, const QString &password)
{
    const QString address = QStringLiteral("http://127.0.0.1:%1/index.php").arg(port);
    const QString form = browse(jar, {address});
    const auto hidden = [&form](const QString &name) {
        const QRegularExpression field(QStringLiteral(R"re(name="%1" value="([^"]*)")re").arg(name));
        return field.match(form).captured(1);
    };
    EXPECT_FALSE(hidden(QStringLiteral("token")).isEmpty()) << form.left(2000).toStdString();
    return browse(jar, {QStringLiteral("--data-urlencode"), QStringLiteral("pma_username=") + user,
                        QStringLiteral("--data-urlencode"), QStringLiteral("pma_password=") + password,
                        QStringLiteral("--data-urlencode"), QStringLiteral("server=1"),
                        QStringLiteral("--data-urlencode"),
                        QStringLiteral("token=") + hidden(QStringLiteral("token")),
                        QStringLiteral("--data-urlencode"),
                        QStringLiteral("set_session=") + hidden(QStringLiteral("set_session")),
                        address + QStringLiteral("?route=/")});
}

TEST_F(PHPMyAdminCreationTest, CreatedSiteSignsInToARealMariaDB)
{
    // Debian's phpmyadmin package, made into a release archive that runs on its own.
    const QString version = QStringLiteral("5.2.1");
    const QString built = m_sources.filePath(QStringLiteral("release.zip"));
    QProcess make;
    make.start(QStringLiteral("/bin/bash"),
               {test::FixturePlaces::sourceRoot() +
                    QStringLiteral("/tools/package-kit/phpmyadmin/make-release-archive.sh"),
                version, built});
    ASSERT_TRUE(make.waitForFinished(300'000) && make.exitCode() == 0)
        << make.readAllStandardError().toStdString();
    QFile release(built);
    ASSERT_TRUE(release.open(QIODevice::ReadOnly));
    publish(version, release.readAll());

    test::RealMariaDB database;
    ASSERT_TRUE(database.isReady());
    PHPMyAdminInstaller installer(context());
    const PHPMyAdminProjectResult result = test::awaitWithin(
        installer.create(options(QStringLiteral("pma"), database.port()), test::debianPHP()),
        std::chrono::minutes(3));
    EXPECT_EQ(installer.progress(), QStringLiteral("phpMyAdmin is ready"));
    EXPECT_EQ(workingFolders(), QStringList());

    // Served the way KIV serves every PHP site: PHP-FPM behind its gateway.
    test::letSiteAccountsPass(m_parent.path());
    SiteManager::Context serving{.root = DataRoot(m_root.path()), .serving = SiteServingRules::standard()};
    serving.php = PHPSiteSupport::make({});
    SiteManager sites(serving);
    const StopSites stopSites{sites};
    Site site = sites.link(result.directory);
    site.port = test::freeLoopbackPort();
    syncWait(sites.updateInBackground(site));
    SiteStartOptions start;
    start.phpExecutable = test::debianPHP().executablePath;
    test::awaitWithin(sites.start(site, start), std::chrono::minutes(2));
    const auto port = static_cast<quint16>(site.port);

    QTemporaryDir jars;
    const QString refused = signIn(port, jars.filePath(QStringLiteral("wrong")), QStringLiteral("shop"),
                                   QStringLiteral("not it"));
    EXPECT_TRUE(refused.contains(QStringLiteral("login_form")));
    const QString home =
        signIn(port, jars.filePath(QStringLiteral("right")), QStringLiteral("shop"), test::awkwardPassword());
    EXPECT_FALSE(home.contains(QStringLiteral("login_form")));
    EXPECT_TRUE(home.contains(QStringLiteral("route=/logout")));
    EXPECT_TRUE(home.contains(QStringLiteral("shop@"))) << home.left(4000).toStdString();
}

} // namespace
} // namespace kiv
