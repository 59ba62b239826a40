// New WordPress sites made for real: the release served over loopback HTTPS, Debian's WordPress
// installed by Debian's PHP into a MariaDB service the registry installs from a signed test
// package and starts, the finished site served by KIV. MariaDB refuses to run as root, so those
// tests run again as nobody.
#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <functional>

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QProcessEnvironment>
#include <QRandomGenerator>
#include <QScopeGuard>
#include <QTemporaryDir>

#include "CreatorsTestSupport.h"
#include "core/creators/WordPressInstaller.h"
#include "core/creators/WordPressProjectOptions.h"
#include "core/creators/WordPressProjectResult.h"
#include "core/foundation/ProcessRunner.h"
#include "core/foundation/SyncWait.h"
#include "core/php/PHPConfiguration.h"
#include "core/php/PHPSiteSupport.h"
#include "core/services/engines/ServiceEngineSource.h"
#include "core/services/instances/ServiceDatabaseCredentials.h"
#include "core/services/instances/UnfinishedServiceCopy.h"
#include "core/services/registry/ServiceManager.h"
#include "core/sites/SiteManager.h"
#include "core/sites/SiteServingRules.h"
#include "package-kit/FixturePlaces.h"
#include "package-kit/LoopbackPackageOrigin.h"
#include "package-kit/ServicePackageFixture.h"
#include "package-kit/TestSigningKey.h"
#include "support/AppUnderTest.h"
#include "support/DebianWordPress.h"
#include "support/EventWait.h"
#include "support/KilledServiceStart.h"
#include "support/LoopbackHttp.h"
#include "support/TestEnvironment.h"
#include "support/Unprivileged.h"

namespace kiv {
namespace {

using namespace Qt::StringLiterals;
namespace Fixture = test::ServicePackageFixture;

const QString releasePath = u"/release/wordpress.zip"_s;

bool sameFileSystem(const QString &one, const QString &other)
{
    struct stat first = {};
    struct stat second = {};
    return ::stat(QFile::encodeName(one).constData(), &first) == 0 &&
           ::stat(QFile::encodeName(other).constData(), &second) == 0 && first.st_dev == second.st_dev;
}

QByteArray contents(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

using test::debianWordPress;

/// A zip archive of the files under `files` (relative path to content; a content starting with
/// "->" makes a symbolic link to the rest).
QByteArray zipArchive(const std::map<QString, QByteArray> &files)
{
    QTemporaryDir folder;
    for (const auto &[path, content] : files) {
        const QString target = folder.filePath(path);
        QDir().mkpath(QFileInfo(target).absolutePath());
        if (content.startsWith("->")) {
            QFile::link(QString::fromUtf8(content.mid(2)), target);
        } else {
            test::writeFile(target, content);
        }
    }
    QProcess zip;
    zip.setWorkingDirectory(folder.path());
    QStringList members =
        QDir(folder.path()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::System);
    zip.start(u"/usr/bin/bsdtar"_s, QStringList{u"--format"_s, u"zip"_s, u"-cf"_s, u"-"_s} + members);
    zip.waitForFinished(30'000);
    return zip.readAllStandardOutput();
}

QCoro::Task<PHPConfigurationProfile> readyProfile(PHPConfigurationProfile profile)
{
    co_return profile;
}

class WordPressSiteCreation : public testing::Test
{
protected:
    WordPressSiteCreation()
        : m_origin(m_served.path())
    {
        const Fixture::EnginePackage &mariaDB = Fixture::mariaDB();
        Fixture::publish(m_origin, mariaDB);
        Fixture::publishCatalogue(m_origin, m_key, {mariaDB.package});
        const QStringList line = mariaDB.package.version.split(u'.');
        m_engineVersion = line[0] + u'.' + line[1];
        useDataRoot(m_root.path());

        const QString download = m_origin.url(releasePath, test::LoopbackPackageOrigin::otherHost).toString();
        m_origin.setFault(u"/core/version-check/1.7/"_s,
                          {.body = R"({"offers":[{"response":"upgrade","current":"6.1.9","download":")" +
                                   download.toUtf8() + "\"}]}"});
    }
    ~WordPressSiteCreation() override { test::awaitWithin(m_services->stopAll()); }

    /// Builds the engines, the registry and the installer over the data root `root`.
    void useDataRoot(const QString &root)
    {
        m_installer.reset();
        m_services.reset();
        m_engines = std::make_unique<PackagedServiceEngines>(
            root,
            PrebuiltServiceDownload::Configuration{.origin = m_origin.origin(),
                                                   .publicKey = m_key.publicKey()},
            m_origin.sessionConfiguration());
        m_services = std::make_unique<ServiceManager>(ServiceManager::Context{
            .root = DataRoot(root), .engines = m_engines.get(), .ports = test::servicePortsOfItsOwn()});
        WordPressInstaller::Context context{
            .root = DataRoot(root),
            .hosts = {.releaseService = test::LoopbackPackageOrigin::primaryHost,
                      .web = u"web.kiv.test"_s,
                      .downloads = test::LoopbackPackageOrigin::otherHost},
            .session = m_origin.sessionConfiguration(),
            .prepareConfiguration =
                [this, root](QString executable, CancellationToken cancel) {
                    if (m_profile) {
                        return readyProfile(*m_profile);
                    }
                    return PHPConfiguration::prepare(std::move(executable), DataRoot(root),
                                                     PrebuiltPHPDownload::Configuration{}, std::move(cancel));
                },
            .database = {.kind = ServiceKind::mariaDB, .version = m_engineVersion, .client = u"mariadb"_s},
        };
        m_installer = std::make_unique<WordPressInstaller>(std::move(context));
        QObject::connect(m_installer.get(), &WordPressInstaller::changed, [this] {
            const QString &progress = m_installer->progress();
            if (!progress.isEmpty() && (m_progress.empty() || m_progress.back() != progress)) {
                m_progress.push_back(progress);
                if (progress == u"Setting up WordPress…"_s) {
                    m_whileSettingUp = {.marked = unfinishedDatabases(), .working = leftovers()};
                    if (m_onSettingUp) {
                        m_onSettingUp();
                    }
                }
            }
        });
    }

    /// Serves `archive` as the release, with `checksum` as its published digest.
    void publishRelease(const QByteArray &archive, const QByteArray &checksum)
    {
        m_origin.publish(releasePath, archive);
        m_origin.publish(releasePath + u".sha1"_s, checksum);
    }
    void publishRelease(const QByteArray &archive)
    {
        publishRelease(archive, WordPressInstaller::sha1Hex(archive).toUtf8() + '\n');
    }

    WordPressProjectOptions options(const QString &name) const
    {
        return {.name = name,
                .parentDirectory = m_parent.path(),
                .title = u"Über Blog"_s,
                .administrator = u"admin"_s,
                .email = u"admin@example.test"_s,
                .password = u"correct horse battery"_s};
    }
    QCoro::Task<WordPressProjectResult> create(const QString &name,
                                               RuntimeInstallation php = test::debianPHP())
    {
        return m_installer->create(options(name), std::move(php), m_services.get(), m_cancel);
    }
    /// The creations' working folders in KIV's cache.
    QStringList leftovers() const
    {
        return QDir(m_root.filePath(u"cache"_s))
            .entryList({u".creation-*"_s}, QDir::AllEntries | QDir::Hidden);
    }
    /// The names of the listed services marked as a creation's unfinished work, which the next
    /// launch removes.
    QStringList unfinishedDatabases() const
    {
        QStringList names;
        for (const ServiceInstance &instance : m_services->instances()) {
            if (UnfinishedServiceCopy::markedWork(m_services->directory(instance)) ==
                UnfinishedServiceCopy::Work::creation) {
                names << instance.name;
            }
        }
        return names;
    }
    QString query(const ServiceInstance &database, const QString &statement) const
    {
        QStringList arguments = ServiceDatabaseCredentials::mysqlArguments(database, DataRoot(m_root.path()));
        arguments << u"--batch"_s << u"--skip-column-names"_s << u"--execute="_s + statement;
        ProcessRunner::Request request{.executable = *m_services->clientExecutable(database),
                                       .arguments = arguments,
                                       .timeout = 30,
                                       .outputLimit = 100'000};
        const ProcessResult result = syncWait(ProcessRunner::run(std::move(request), {}));
        result.requireSuccess();
        return result.stdout.trimmed();
    }

    test::TemporaryDataRoot m_root;
    QTemporaryDir m_parent;
    QTemporaryDir m_served;
    /// The creations' temporary folder, holding nothing else; on another file system than the
    /// destination where the machine has a tmpfs, as a tmpfs /tmp is.
    /// A run as the app keeps it in the temporary folder it is given, which outlives its kill.
    QTemporaryDir m_temporary{QFileInfo(u"/dev/shm"_s).isWritable() && !test::KilledServiceStart::appSide()
                                  ? u"/dev/shm/kiv-wordpress-XXXXXX"_s
                                  : QDir::tempPath() + u"/kiv-wordpress-XXXXXX"_s};
    /// Dropped before a rerun as nobody, who cannot enter `m_temporary`.
    std::optional<test::ScopedEnvironmentVariable> m_temporaryFolder{std::in_place, "TMPDIR",
                                                                     m_temporary.path()};
    test::LoopbackPackageOrigin m_origin;
    test::TestSigningKey m_key;
    std::unique_ptr<PackagedServiceEngines> m_engines;
    std::unique_ptr<ServiceManager> m_services;
    std::unique_ptr<WordPressInstaller> m_installer;
    CancellationToken m_cancel;
    std::vector<QString> m_progress;
    /// What a crash would have left while WordPress installed itself.
    struct Unfinished
    {
        QStringList marked;
        QStringList working;
    };
    std::optional<Unfinished> m_whileSettingUp;
    /// Run as WordPress starts installing into the creation's folder.
    std::function<void()> m_onSettingUp;
    QString m_engineVersion; ///< the release line of Debian's MariaDB
    /// A profile the creations' PHP runs with instead of the one prepared for Debian's PHP.
    std::optional<PHPConfigurationProfile> m_profile;
};

/// What the site answers for its front page when KIV serves it (caddy and PHP-FPM) on a free port.
test::HttpAnswer frontPage(const DataRoot &root, const QString &site)
{
    SiteManager::Context context{.root = root, .serving = SiteServingRules::standard()};
    context.php = PHPSiteSupport::make({});
    SiteManager sites(context);
    Site served = sites.link(site);
    served.port = test::freeLoopbackPort();
    syncWait(sites.updateInBackground(served));
    SiteStartOptions options;
    options.phpExecutable = test::debianPHP().executablePath;
    test::awaitWithin(sites.start(served, options), std::chrono::seconds(60));
    const test::HttpAnswer answer = test::httpRequest(static_cast<quint16>(served.port), "/");
    sites.stopAll();
    test::awaitWithin(SiteManager::waitForProcessCleanup());
    return answer;
}

TEST_F(WordPressSiteCreation, MakesARunningSiteWithItsOwnDatabase)
{
    const QString release = debianWordPress();
    if (test::isRoot()) {
        m_temporaryFolder.reset();
        EXPECT_EQ(test::rerunCurrentTestAsNobody(), 0);
        return;
    }
    publishRelease(contents(release + u"/wordpress.zip"_s));

    const WordPressProjectResult result = test::awaitWithin(create(u"blog"_s), std::chrono::seconds(300));

    const QString site = m_parent.filePath(u"blog"_s);
    EXPECT_EQ(result.directory, site);
    EXPECT_EQ(result.version, u"6.1.9"_s);
    const std::vector<QString> steps = {u"Checking WordPress requirements…"_s,
                                        u"Downloading WordPress 6.1.9…"_s,
                                        u"Installing MariaDB "_s + result.database.version + u"…"_s,
                                        u"Creating a private local database…"_s,
                                        u"Setting up WordPress…"_s,
                                        u"WordPress is ready"_s};
    EXPECT_EQ(m_progress, steps);
    EXPECT_FALSE(m_installer->isCreating());

    // The registry keeps the site's own service, running and started with the app.
    ASSERT_EQ(m_services->instances().size(), 1u);
    EXPECT_EQ(m_services->instances().front(), result.database);
    EXPECT_EQ(result.database.name, u"blog · WordPress"_s);
    EXPECT_TRUE(result.database.autoStart);
    EXPECT_TRUE(m_services->status(result.database.id).isRunning());

    // WordPress installed itself into that database with the chosen title and administrator,
    // whose password is stored only as WordPress's hash.
    EXPECT_EQ(query(result.database,
                    u"SELECT option_value FROM wordpress.wp_options WHERE option_name = 'blogname'"_s),
              u"Über Blog"_s);
    const QString stored =
        query(result.database, u"SELECT user_pass FROM wordpress.wp_users WHERE user_login = 'admin'"_s);
    EXPECT_FALSE(stored.isEmpty());
    EXPECT_NE(stored, options(u"blog"_s).password);

    // Until the site was published, its database counted as unfinished and its working folder
    // lay where the launch sweep looks: a crash then would have left neither behind.
    ASSERT_TRUE(m_whileSettingUp);
    EXPECT_EQ(m_whileSettingUp->marked, QStringList{u"blog · WordPress"_s});
    EXPECT_EQ(m_whileSettingUp->working.size(), 1);
    EXPECT_TRUE(m_whileSettingUp->working.value(0).startsWith(u".creation-"_s));
    EXPECT_EQ(unfinishedDatabases(), QStringList());

    struct stat status = {};
    ASSERT_EQ(::stat(QFile::encodeName(site + u"/wp-config.php"_s).constData(), &status), 0);
    EXPECT_EQ(status.st_mode & 0777, 0600u);
    EXPECT_EQ(leftovers(), QStringList());
    // The site appeared in one step: no staging copy is left.
    EXPECT_EQ(QDir(m_parent.path()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden),
              QStringList{u"blog"_s});

    // The site answers its front page with its title.
    const test::HttpAnswer page = frontPage(DataRoot(m_root.path()), site);
    EXPECT_EQ(page.status, QByteArray("200 OK"));
    EXPECT_TRUE(page.body.contains(u"Über Blog"_s.toUtf8())) << page.body.left(2000).toStdString();
}

TEST_F(WordPressSiteCreation, AFailureLeavesTheRegistryAndTheDestinationAsTheyWere)
{
    debianWordPress();
    if (test::isRoot()) {
        m_temporaryFolder.reset();
        EXPECT_EQ(test::rerunCurrentTestAsNobody(), 0);
        return;
    }
    // A first site gives the registry a file to compare.
    publishRelease(
        zipArchive({{u"wordpress/wp-admin/includes/upgrade.php"_s, "<?php"},
                    {u"wordpress/wp-load.php"_s, "<?php echo 'KIV_WORDPRESS_INSTALLED'; exit(0);"}}));
    const WordPressProjectResult first = test::awaitWithin(create(u"first"_s), std::chrono::seconds(300));
    const QByteArray registry = contents(m_root.filePath(u"services.json"_s));
    ASSERT_FALSE(registry.isEmpty());
    const QStringList serviceFolders =
        QDir(m_root.filePath(u"services"_s)).entryList(QDir::Dirs | QDir::NoDotAndDotDot);

    struct Case
    {
        const char *label;
        QByteArray archive;
        std::optional<QByteArray> checksum;
        QString expected;
    };
    const QByteArray failing =
        zipArchive({{u"wordpress/wp-admin/includes/upgrade.php"_s, "<?php"},
                    {u"wordpress/wp-load.php"_s, "<?php fwrite(STDERR, 'load failed'); exit(1);"}});
    // Cut short inside a member that does not compress: its listing fails.
    QByteArray noise(20'000, '\0');
    QRandomGenerator(59).fillRange(reinterpret_cast<quint32 *>(noise.data()), noise.size() / 4);
    const QByteArray whole = zipArchive(
        {{u"wordpress/wp-admin/includes/upgrade.php"_s, "<?php"}, {u"wordpress/noise.bin"_s, noise}});
    const QByteArray damaged = whole.left(whole.size() / 2);
    const QByteArray unmarked = zipArchive({{u"wordpress/wp-admin/includes/upgrade.php"_s, "<?php"},
                                            {u"wordpress/wp-load.php"_s, "<?php exit(0);"}});
    // The destination appears while WordPress installs.
    const QByteArray racing =
        zipArchive({{u"wordpress/wp-admin/includes/upgrade.php"_s, "<?php"},
                    {u"wordpress/wp-load.php"_s, "<?php mkdir('" + m_parent.filePath(u"second"_s).toUtf8() +
                                                     "'); echo 'KIV_WORDPRESS_INSTALLED'; exit(0);"}});
    const Case cases[] = {
        {"wrong checksum", failing, QByteArray(40, 'a'),
         u"WordPress's official archive checksum did not match. The download was discarded."_s},
        {"damaged archive", damaged, std::nullopt, u"The WordPress archive is damaged or incomplete."_s},
        // Once the service exists, a failure removes it again with its data.
        {"installation fails", failing, std::nullopt, u"load failed"_s},
        {"no completion marker", unmarked, std::nullopt,
         u"WordPress did not finish installing. No project was published."_s},
        {"destination taken meanwhile", racing, std::nullopt,
         u"A folder with that name already exists. Existing projects are never replaced."_s},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        if (c.checksum) {
            publishRelease(c.archive, *c.checksum);
        } else {
            publishRelease(c.archive);
        }
        EXPECT_EQ(test::awaitOutcome(create(u"second"_s), std::chrono::seconds(300)), c.expected);
        EXPECT_EQ(m_installer->progress(), u"Creation failed"_s);
        EXPECT_FALSE(m_installer->isCreating());
        EXPECT_EQ(contents(m_root.filePath(u"services.json"_s)), registry);
        EXPECT_EQ(QDir(m_root.filePath(u"services"_s)).entryList(QDir::Dirs | QDir::NoDotAndDotDot),
                  serviceFolders);
        // Only the folder the racing installation made itself is there, and it is left alone.
        const QStringList expectedFolders =
            c.archive == racing ? QStringList{u"first"_s, u"second"_s} : QStringList{u"first"_s};
        EXPECT_EQ(QDir(m_parent.path()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot), expectedFolders);
        EXPECT_EQ(leftovers(), QStringList());
    }
    EXPECT_TRUE(m_services->status(first.database.id).isRunning());
}

// The site's database counts as unfinished until the site is in its place. Here the site cannot
// be copied there from the creation's folder on another file system, and the database then
// cannot be removed either (a process works in its data): it is left for the next launch to
// remove, never as a finished database that starts by itself for a site that is not there.
TEST_F(WordPressSiteCreation, ItsDatabaseStaysUnfinishedUntilTheSiteIsInPlace)
{
    debianWordPress();
    if (test::isRoot()) {
        m_temporaryFolder.reset();
        EXPECT_EQ(test::rerunCurrentTestAsNobody(), 0);
        return;
    }
    QTemporaryDir projects(u"/dev/shm/kiv-projects-XXXXXX"_s);
    if (!projects.isValid() || sameFileSystem(projects.path(), m_root.path())) {
        GTEST_SKIP() << "no second file system to copy the site to";
    }
    publishRelease(
        zipArchive({{u"wordpress/wp-admin/includes/upgrade.php"_s, "<?php"},
                    {u"wordpress/wp-load.php"_s, "<?php echo 'KIV_WORDPRESS_INSTALLED'; exit(0);"}}));
    QProcess holder;
    m_onSettingUp = [&] {
        // A file the copy refuses, and a process in the database's data folder.
        const QString site = m_root.filePath(u"cache/"_s + leftovers().value(0) + u"/wordpress"_s);
        EXPECT_EQ(::mkfifo(QFile::encodeName(site + u"/pipe"_s).constData(), 0600), 0);
        ASSERT_EQ(m_services->instances().size(), 1U);
        holder.setWorkingDirectory(m_services->directory(m_services->instances().front()) + u"/data"_s);
        holder.start(u"/bin/sleep"_s, {u"300"_s});
        EXPECT_TRUE(holder.waitForStarted());
    };
    const auto ended = qScopeGuard([&] {
        holder.kill();
        holder.waitForFinished();
    });
    WordPressProjectOptions chosen = options(u"blog"_s);
    chosen.parentDirectory = projects.path();

    EXPECT_NE(test::awaitOutcome(m_installer->create(chosen, test::debianPHP(), m_services.get(), m_cancel),
                                 std::chrono::seconds(300)),
              u"ok"_s);
    EXPECT_FALSE(QFileInfo::exists(projects.filePath(u"blog"_s)));
    ASSERT_EQ(m_services->instances().size(), 1U) << "the held database was removed after all";
    EXPECT_EQ(unfinishedDatabases(), QStringList{u"blog · WordPress"_s});
}

TEST_F(WordPressSiteCreation, RefusesBeforeMakingAnything)
{
    const QString foreign = m_parent.filePath(u"Ruru/bin/php"_s);
    test::writeFile(foreign, "#!/bin/sh\n", 0755);
    WordPressProjectOptions invalid = options(u"blog"_s);
    invalid.name = u"Blog"_s;
    struct Case
    {
        const char *label;
        WordPressProjectOptions options;
        RuntimeInstallation php;
        QString expected;
    };
    const QString installPHP = u"Install PHP in KIV before creating WordPress sites."_s;
    const Case cases[] = {
        {"invalid options", invalid, test::debianPHP(),
         u"Use lowercase letters, numbers and hyphens for the project name."_s},
        {"another family", options(u"blog"_s),
         RuntimeInstallation::make(RuntimeFamily::node, u"22.0.0"_s, u"/usr/bin/php8.2"_s, u"System"_s),
         installPHP},
        {"another tool's PHP", options(u"blog"_s),
         RuntimeInstallation::make(RuntimeFamily::php, u"8.4.1"_s, foreign, u"System"_s), installPHP},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        EXPECT_EQ(test::awaitOutcome(m_installer->create(c.options, c.php, m_services.get())), c.expected);
        EXPECT_TRUE(m_progress.empty());
        EXPECT_EQ(leftovers(), QStringList());
    }

    // A second creation is refused while one waits for the release service; cancelling the
    // first ends it as cancelled, with its working folder gone.
    m_origin.setFault(u"/core/version-check/1.7/"_s, {.stallAfter = 0, .body = QByteArray("{}")});
    QCoro::Task<WordPressProjectResult> running = create(u"blog"_s);
    ASSERT_TRUE(m_installer->isCreating());
    EXPECT_EQ(test::awaitOutcome(create(u"other"_s)), u"A WordPress site is already being created."_s);
    EXPECT_EQ(m_installer->progress(), u"Checking WordPress requirements…"_s);
    ASSERT_TRUE(test::waitUntil([this] { return m_origin.requestCount(u"/core/version-check/1.7/"_s) == 1; },
                                std::chrono::seconds(60)));
    m_cancel.cancel();
    EXPECT_EQ(test::awaitOutcome(std::move(running)), u"cancelled"_s);
    EXPECT_EQ(m_installer->progress(), u"Creation cancelled"_s);
    EXPECT_FALSE(m_installer->isCreating());
    EXPECT_EQ(leftovers(), QStringList());
}

TEST_F(WordPressSiteCreation, NamesTheFirstMissingPHPExtension)
{
    QTemporaryDir profile;
    m_profile = PHPConfigurationProfile{.directory = profile.path(), .executable = {}, .version = {}};
    struct Case
    {
        const char *label;
        QByteArray loaded; ///< the profile's only ini file
        QString expected;
    };
    const Case cases[] = {
        {"without mbstring", "extension=mysqlnd\nextension=mysqli\n",
         u"WordPress requires PHP extension mbstring"_s},
        {"without mysqli and mbstring", "", u"WordPress requires PHP extension mysqli"_s},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        test::writeFile(m_profile->scanDirectory() + u"/extensions.ini"_s, c.loaded);
        EXPECT_EQ(test::awaitOutcome(create(u"blog"_s)), c.expected);
        EXPECT_EQ(m_installer->progress(), u"Creation failed"_s);
        EXPECT_EQ(leftovers(), QStringList());
    }
    // No release was asked for.
    EXPECT_EQ(m_origin.requestCount(u"/core/version-check/1.7/"_s), 0);
}

TEST_F(WordPressSiteCreation, ChecksTheArchiveBeforeUnpackingIt)
{
    const QByteArray complete = zipArchive({{u"wordpress/wp-admin/includes/upgrade.php"_s, "<?php"}});
    const QByteArray linked = zipArchive({{u"wordpress/wp-admin/includes/upgrade.php"_s, "<?php"},
                                          {u"wordpress/passwords"_s, "->/etc/passwd"}});
    const QString digest = WordPressInstaller::sha1Hex(complete);
    struct Case
    {
        const char *label;
        QByteArray archive;
        QByteArray checksum;
        QString expected;
    };
    const QString mismatch =
        u"WordPress's official archive checksum did not match. The download was discarded."_s;
    const Case cases[] = {
        // Accepted checksums let the archive reach its member checks.
        {"link, checksum upper-case with spaces", linked,
         "  " + WordPressInstaller::sha1Hex(linked).toUpper().toUtf8() + " \n",
         u"The WordPress archive contains unexpected links or special files."_s},
        {"incomplete",
         zipArchive({{u"wordpress/index.php"_s, "<?php"}}),
         {},
         u"The WordPress download is incomplete."_s},
        {"member outside the top folder",
         zipArchive(
             {{u"wordpress/wp-admin/includes/upgrade.php"_s, "<?php"}, {u"other/index.php"_s, "<?php"}}),
         {},
         u"The WordPress archive contains an unsafe path."_s},
        {"41 digits", complete, digest.toUtf8() + "0", mismatch},
        {"file name after the digits", complete, digest.toUtf8() + "  wordpress.zip", mismatch},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        publishRelease(c.archive,
                       c.checksum.isEmpty() ? WordPressInstaller::sha1Hex(c.archive).toUtf8() : c.checksum);
        EXPECT_EQ(test::awaitOutcome(create(u"blog"_s)), c.expected);
        EXPECT_EQ(m_installer->progress(), u"Creation failed"_s);
        EXPECT_EQ(leftovers(), QStringList());
        EXPECT_FALSE(QFileInfo::exists(m_parent.filePath(u"blog"_s)));
        EXPECT_TRUE(m_services->instances().empty());
    }
}

TEST_F(WordPressSiteCreation, WaitsForNoEngineDownloadAndStopsItsOwnWhenCancelled)
{
    publishRelease(zipArchive({{u"wordpress/wp-admin/includes/upgrade.php"_s, "<?php"}}));
    m_origin.setFault(u"/"_s + Fixture::mariaDB().package.archive.path, {.stallAfter = 0});

    // Another download of the registry's is under way: the creation does not queue behind it.
    CancellationToken other;
    QCoro::Task<> download = m_services->install(ServiceKind::mariaDB, m_engineVersion, other);
    ASSERT_TRUE(test::waitUntil([this] { return m_services->isBusy(); }));
    EXPECT_EQ(test::awaitOutcome(create(u"blog"_s)),
              u"Wait for the current service download to finish before creating WordPress."_s);
    other.cancel();
    test::awaitWithin(std::move(download));
    ASSERT_TRUE(test::waitUntil([this] { return !m_services->isBusy(); }));

    // The creation's own installation ends with the creation.
    QCoro::Task<WordPressProjectResult> running = create(u"blog"_s);
    ASSERT_TRUE(test::waitUntil([this] { return m_services->isBusy(); }, std::chrono::seconds(60)));
    EXPECT_EQ(m_installer->progress(), u"Installing MariaDB "_s + m_engineVersion + u"…"_s);
    m_cancel.cancel();
    EXPECT_EQ(test::awaitOutcome(std::move(running)), u"cancelled"_s);
    EXPECT_EQ(m_installer->progress(), u"Creation cancelled"_s);
    EXPECT_TRUE(test::waitUntil([this] { return !m_services->isBusy(); }));
    EXPECT_FALSE(m_services->canCancelOperation());
    EXPECT_TRUE(m_services->instances().empty());
    EXPECT_EQ(leftovers(), QStringList());
}

// A creation that KIV's end cuts short before its site exists leaves nothing that the next launch
// keeps: the creation killed where its files show each step (the download under way, its
// database listed, WordPress installing into it), alone or with every process below it, and the
// real app then started on that data root, as root and as an ordinary user.
TEST_F(WordPressSiteCreation, ACreationKilledBeforeItsSiteExistsLeavesNothingAfterTheNextLaunch)
{
    const QString release = debianWordPress();
    if (test::KilledServiceStart::appSide()) {
        // The run as the app: the creation on the data root it is given, until it is killed.
        publishRelease(contents(release + u"/wordpress.zip"_s));
        useDataRoot(test::KilledServiceStart::appSide()->root);
        WordPressProjectOptions chosen = options(u"blog"_s);
        chosen.parentDirectory = qEnvironmentVariable("KIV_TEST_WORDPRESS_PARENT");
        const QString outcome =
            test::awaitOutcome(m_installer->create(chosen, test::debianPHP(), m_services.get(), m_cancel),
                               std::chrono::minutes(5));
        // Reaching the end means the kill point never came: the test then reads why.
        std::printf("%s\n", outcome.toUtf8().constData());
        std::fflush(stdout);
        return;
    }
    const QString front = test::runnable(QStringLiteral(KIV_FRONT_PROGRAM));
    const auto entries = [](const QString &folder, const QString &pattern) {
        return QDir(folder).entryList({pattern}, QDir::Dirs | QDir::Hidden | QDir::NoDotAndDotDot);
    };
    const auto working = [&](const DataRoot &data, const QString &name) {
        const QStringList folders = entries(data.file(u"cache"_s), u".creation-*"_s);
        return std::any_of(folders.begin(), folders.end(), [&](const QString &folder) {
            return QFileInfo::exists(data.file(u"cache/"_s + folder + u'/' + name));
        });
    };

    struct Point
    {
        const char *label;
        std::function<bool(const DataRoot &)> reached;
        test::KilledServiceStart::Kill kill;
        bool listed; ///< the database was on the list when the creation was killed
    };
    using Kill = test::KilledServiceStart::Kill;
    const Point points[] = {
        {"downloading", [&](const DataRoot &data) { return working(data, u"wordpress.zip"_s); },
         Kill::wholeTree, false},
        {"database listed",
         [](const DataRoot &data) { return test::readFile(data.servicesRegistry()).contains("WordPress"); },
         Kill::appAlone, true},
        {"installing", [&](const DataRoot &data) { return working(data, u"install.php"_s); }, Kill::wholeTree,
         true},
    };
    for (const Point &point : points) {
        SCOPED_TRACE(point.label);
        // A data root of its own: each run signs its engine catalogue with a key of its own.
        test::AppUnderTest kiv(test::runnable(QStringLiteral(KIV_APP_PROGRAM)), front);
        const DataRoot data(kiv.root());
        const QString projects = kiv.filePath(u"projects"_s);
        ASSERT_TRUE(QDir().mkpath(projects));
        const QString everything = QFileInfo(kiv.root()).absolutePath();
        {
            // The run's own folders (its package host's copy of every package among them) go
            // with this one, as the killed run cannot remove them.
            QTemporaryDir scratch;
            const testing::TestInfo *info = testing::UnitTest::GetInstance()->current_test_info();
            test::KilledServiceStart creation(QString::fromUtf8(info->test_suite_name()) + u'.' +
                                                  QString::fromUtf8(info->name()),
                                              data.path(), m_origin.origin(), m_key.publicKey(), QUuid());
            creation.setVariable(u"KIV_TEST_WORDPRESS_PARENT"_s, projects);
            creation.setVariable(u"TMPDIR"_s, scratch.path());
            ASSERT_TRUE(creation.killWhen([&] { return point.reached(data); }, point.kill))
                << creation.output().toStdString();
        }
        // The database server ends with the app that started it.
        EXPECT_TRUE(test::waitUntil([&] { return test::processesWorkingIn(everything).isEmpty(); },
                                    std::chrono::seconds(60)))
            << test::processesWorkingIn(everything).join(u'\n').toStdString();

        QProcess app;
        ASSERT_TRUE(kiv.start(app)) << app.readAll().toStdString();
        int status = -1;
        const QString listed = kiv.kiv({u"services"_s}, &status);
        EXPECT_EQ(status, 0) << listed.toStdString();
        EXPECT_FALSE(listed.contains(u"WordPress"_s)) << listed.toStdString();
        EXPECT_TRUE(test::waitUntil(
            [&] {
                return entries(data.services(), u"*"_s).isEmpty() &&
                       entries(data.file(u"cache"_s), u".creation-*"_s).isEmpty();
            },
            std::chrono::seconds(60)))
            << entries(data.services(), u"*"_s).join(u' ').toStdString();
        EXPECT_FALSE(test::readFile(data.servicesRegistry()).contains("WordPress"));
        EXPECT_FALSE(QFileInfo::exists(projects + u"/blog"_s));
        ::kill(static_cast<pid_t>(app.processId()), SIGTERM);
        ASSERT_TRUE(
            test::waitUntil([&] { return app.state() == QProcess::NotRunning; }, std::chrono::seconds(60)));
        const QByteArray said = app.readAll();
        EXPECT_EQ(said.count("Removed the unfinished service blog · WordPress: KIV ended before the site it "
                             "was made for was created."),
                  point.listed ? 1 : 0)
            << said.toStdString();
        EXPECT_FALSE(said.contains("service copy")) << said.toStdString();
        const QStringList left = test::processesWorkingIn(everything);
        EXPECT_TRUE(left.isEmpty()) << left.join(u'\n').toStdString();
    }
    if (test::isRoot()) {
        // As root the database runs as the service account; an ordinary user owns everything.
        m_temporaryFolder.reset();
        const QString fullClient =
            QFileInfo(QStringLiteral(KIV_FRONT_PROGRAM)).absolutePath() + u"/kiv-cli-full"_s;
        EXPECT_EQ(test::rerunCurrentTestAsNobody(
                      {QStringLiteral(KIV_APP_PROGRAM), QStringLiteral(KIV_FRONT_PROGRAM), fullClient}),
                  0)
            << "the same for an ordinary user";
    }
}

} // namespace
} // namespace kiv
