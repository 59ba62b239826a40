#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QNetworkProxy>
#include <QProcess>
#include <QTemporaryDir>
#include <QUuid>

#include "CreatorsTestSupport.h"
#include "core/creators/LaravelInstaller.h"
#include "core/foundation/CancellationToken.h"
#include "core/foundation/CrashLeftovers.h"
#include "core/foundation/OwnedCommandChildren.h"
#include "core/foundation/ProcessResult.h"
#include "package-kit/FixturePlaces.h"
#include "support/AppUnderTest.h"
#include "support/EventWait.h"
#include "support/KilledServiceStart.h"
#include "support/TestEnvironment.h"
#include "support/Unprivileged.h"

namespace kiv {
namespace {

const QString composer = QStringLiteral("/usr/bin/composer");
constexpr auto creationDeadline = std::chrono::minutes(3);

QString setupFailure(const QString &name)
{
    return QStringLiteral("Laravel did not finish creating ") + name +
           QStringLiteral(
               ". The incomplete temporary project has been removed; no destination files were changed.");
}

RuntimeInstallation debianNode()
{
    return RuntimeInstallation::make(RuntimeFamily::node, QStringLiteral("18.19.0"),
                                     QStringLiteral("/usr/bin/node"), QStringLiteral("System"));
}

/// The stand-in installer's minute-long setup command, once a process this test started runs it.
std::optional<OwnedCommandChildren::Identity> runningSetupCommand()
{
    // Each argument in cmdline ends with a NUL, so the split leaves an empty last piece.
    const QList<QByteArray> command{"sleep", "60", ""};
    for (const OwnedCommandChildren::Identity &process : OwnedCommandChildren::snapshot(::getpid())) {
        QFile arguments(QStringLiteral("/proc/%1/cmdline").arg(process.pid));
        if (arguments.open(QIODevice::ReadOnly) && arguments.readAll().split('\0') == command) {
            return process;
        }
    }
    return std::nullopt;
}

QString runShell(const QString &script, const QStringList &arguments)
{
    QProcess shell;
    shell.start(QStringLiteral("/bin/sh"), QStringList{script} + arguments);
    shell.waitForFinished(10'000);
    return QString::fromUtf8(shell.readAllStandardOutput());
}

TEST(LaravelInstaller, FailureMessageTakesTheFirstTextAProgramLeft)
{
    struct Case
    {
        const char *label;
        ProcessResult result;
        QString expected;
    };
    const QString longError = QString(7'000, u'e');
    const Case cases[] = {
        {"error text wins",
         {1, QStringLiteral(R"({"error":"ignored"})"), QStringLiteral("  broken\n")},
         QStringLiteral("broken")},
        {"tail of error text",
         {1, QString(), longError + QStringLiteral("end")},
         longError.right(5'997) + "end"},
        {"JSON error member",
         {1, QStringLiteral(" {\"error\":\"No space left.\"}\n"), QStringLiteral(" \n")},
         QStringLiteral("No space left.")},
        {"JSON without error text",
         {1, QStringLiteral(R"({"error":3})"), QString()},
         QStringLiteral(R"({"error":3})")},
        {"plain output", {2, QStringLiteral("half done\n"), QString()}, QStringLiteral("half done\n")},
        {"nothing printed", {1, QString(), QString()}, QStringLiteral("The command exited with status 1.")},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        EXPECT_EQ(LaravelInstaller::failureMessage(c.result), c.expected);
    }
}

TEST(LaravelInstaller, OneInstallerCacheServesEachPhpReleaseLine)
{
    const LaravelInstaller creator(LaravelInstaller::Context{.root = DataRoot(QStringLiteral("/data")),
                                                             .prepareConfiguration = {},
                                                             .temporaryFolder = QStringLiteral("/tmp")});
    const QString line84 = QStringLiteral("/data/tools/laravel-installer/5.32.0/php-8.4");
    EXPECT_EQ(creator.installerCache(QStringLiteral("8.4.1")), line84);
    EXPECT_EQ(creator.installerCache(QStringLiteral("8.4.12")), line84);
    EXPECT_EQ(creator.installerCache(QStringLiteral("8.3.0")),
              QStringLiteral("/data/tools/laravel-installer/5.32.0/php-8.3"));
}

TEST(LaravelInstaller, LauncherScriptPassesItsWordsAndArgumentsThroughUnchanged)
{
    QTemporaryDir folder;
    const QString script = folder.filePath(QStringLiteral("shim"));
    test::writeFile(script,
                    LaravelInstaller::launcherScript(QStringLiteral("/bin/echo"),
                                                     {QStringLiteral("it's"), QStringLiteral("$HOME `id`")})
                        .toUtf8());
    EXPECT_EQ(runShell(script, {QStringLiteral("a  b"), QStringLiteral("c")}),
              QStringLiteral("it's $HOME `id` a  b c\n"));
}

TEST(LaravelInstaller, PhpCheckNamesTheFirstMissingExtension)
{
    // Without any ini file Debian's PHP loads no shared extension, so ctype is the first missing.
    QProcess bare;
    bare.start(QStringLiteral("/usr/bin/php8.2"),
               {QStringLiteral("-n"), QStringLiteral("-r"), LaravelInstaller::phpCheckScript()});
    bare.waitForFinished(20'000);
    EXPECT_EQ(bare.exitCode(), 1);
    EXPECT_EQ(QString::fromUtf8(bare.readAllStandardError()),
              QStringLiteral("Enable the ctype PHP extension before creating a Laravel project."));
}

/// An installer over a fresh data root whose Composer finds the Laravel installer only in the test
/// kit's local repository; projects go into one temporary folder, staging folders into another.
class LaravelInstallerTest : public ::testing::Test
{
protected:
    LaravelInstallerTest() { useLocalInstallerRepository(m_root.path()); }

    /// Composer in the data root `root` finds the Laravel installer only in the test kit.
    static void useLocalInstallerRepository(const QString &root)
    {
        const QString repository = test::composerPackages();
        test::writeFile(root + QStringLiteral("/tools/composer-home/config.json"),
                        QStringLiteral(R"({"repositories":{"packagist.org":false,"installer":{"type":"path",)"
                                       R"("url":"%1/laravel-installer-5.32","options":{"symlink":false}}}})")
                            .arg(repository)
                            .toUtf8());
    }

    std::unique_ptr<LaravelInstaller>
    installer(const QString &temporaryFolder,
              std::optional<NetworkSessionConfiguration> session = std::nullopt, QString root = {})
    {
        const ReverbManager::Context reverb = test::reverbContext(root.isEmpty() ? m_root.path() : root);
        return std::make_unique<LaravelInstaller>(
            LaravelInstaller::Context{.root = reverb.root,
                                      .prepareConfiguration = reverb.prepareConfiguration,
                                      .temporaryFolder = temporaryFolder,
                                      .session = std::move(session)});
    }

    LaravelProjectOptions options(const QString &name) const
    {
        return LaravelProjectOptions{.name = name,
                                     .parentDirectory = m_parent.path(),
                                     .starterKit = LaravelStarterKit::none,
                                     .testing = LaravelTestingFramework::pest,
                                     .authentication = LaravelAuthentication::laravel,
                                     .teams = false,
                                     .installNodeDependencies = false,
                                     .boost = false,
                                     .initializeGit = false};
    }

    QStringList stagingFolders(const QString &temporaryFolder) const
    {
        return QDir(temporaryFolder)
            .entryList({QStringLiteral(".creation-*")}, QDir::AllEntries | QDir::Hidden);
    }

    /// Every distinct progress text the installer shows, in order.
    void recordProgress(LaravelInstaller &creator)
    {
        QObject::connect(&creator, &LaravelInstaller::changed, &creator, [this, &creator] {
            const QString &progress = creator.progress();
            if (!progress.isEmpty() && (m_progress.isEmpty() || m_progress.last() != progress)) {
                m_progress.append(progress);
                if (progress == QStringLiteral("Checking the new project")) {
                    m_stagedInCache = stagingFolders(m_root.filePath(QStringLiteral("cache")));
                }
            }
        });
    }

    QString create(LaravelInstaller &creator, const LaravelProjectOptions &options,
                   std::optional<RuntimeInstallation> node = std::nullopt, CancellationToken cancel = {})
    {
        return test::awaitOutcome(
            creator.create(options, test::debianPHP(), composer, std::move(node), cancel), creationDeadline);
    }

    test::TemporaryDataRoot m_root;
    QTemporaryDir m_parent;
    QTemporaryDir m_temporary;
    QStringList m_progress;
    /// The staging folders in KIV's cache while the new project was checked.
    QStringList m_stagedInCache;
};

TEST_F(LaravelInstallerTest, CreatesTheProjectInStagingAndMovesItIntoTheParentFolder)
{
    // An agent host's variables must not reach the installer: the stand-in refuses to run with them.
    const test::ScopedEnvironmentVariable agent("AI_AGENT", QStringLiteral("1"));
    const test::ScopedEnvironmentVariable detected("KIV_TEST_AGENT", QStringLiteral("1"));
    // Without a folder of its own the creation stages in KIV's cache, where the next launch
    // removes what a crash left.
    const std::unique_ptr<LaravelInstaller> creator = installer(QString());
    recordProgress(*creator);
    LaravelProjectOptions blog = options(QStringLiteral("blog"));
    blog.starterKit = LaravelStarterKit::react;

    QString created;
    const QString result = test::outcome([&] {
        created = test::awaitWithin(creator->create(blog, test::debianPHP(), composer, std::nullopt),
                                    creationDeadline);
    });
    ASSERT_EQ(result, QStringLiteral("ok")) << creator->output().toStdString();
    EXPECT_EQ(created, m_parent.filePath(QStringLiteral("blog")));
    for (const char *relative : {"artisan", "database/database.sqlite", "vendor/bin/pest", ".env"}) {
        EXPECT_TRUE(QFileInfo::exists(created + u'/' + QLatin1String(relative))) << relative;
    }
    EXPECT_EQ(m_progress, (QStringList{QStringLiteral("Checking PHP"),
                                       QStringLiteral("Downloading Laravel installer 5.32.0"),
                                       QStringLiteral("Creating Laravel project with React"),
                                       QStringLiteral("Checking the new project"),
                                       QStringLiteral("Saving project"), QStringLiteral("Project created")}));
    EXPECT_FALSE(creator->isCreating());
    EXPECT_EQ(m_stagedInCache.size(), 1);
    EXPECT_TRUE(stagingFolders(m_root.filePath(QStringLiteral("cache"))).isEmpty());
    EXPECT_TRUE(creator->output().startsWith(test::debianPHP().version + u'\n'));
    EXPECT_TRUE(creator->output().contains(QStringLiteral("Laravel Framework 12.0.0")));

    // The private installer stays, marked complete, for the release line.
    const QString cache = creator->installerCache(test::debianPHP().version);
    EXPECT_TRUE(cache.endsWith(QStringLiteral("/tools/laravel-installer/5.32.0/php-8.2")));
    QFile marker(cache + QStringLiteral("/.marlo-complete"));
    ASSERT_TRUE(marker.open(QIODevice::ReadOnly));
    EXPECT_EQ(marker.readAll(), QByteArray("5.32.0\n"));
    struct stat status = {};
    ASSERT_EQ(::stat(QFile::encodeName(QFileInfo(cache).path()).constData(), &status), 0);
    EXPECT_EQ(status.st_mode & 07777, 0700u);

    // The second creation reuses it, builds the front end through the pinned npm, and reaches a
    // parent folder on another file system than its staging folder (tmpfs).
    if (!QFileInfo(QStringLiteral("/dev/shm")).isWritable()) {
        GTEST_SKIP() << "/dev/shm is not writable here";
    }
    QTemporaryDir otherVolume(QStringLiteral("/dev/shm/kiv-laravel-XXXXXX"));
    const std::unique_ptr<LaravelInstaller> second = installer(otherVolume.path());
    m_progress.clear();
    recordProgress(*second);
    LaravelProjectOptions shop = options(QStringLiteral("shop"));
    shop.testing = LaravelTestingFramework::phpunit;
    shop.installNodeDependencies = true;
    EXPECT_EQ(create(*second, shop, debianNode()), QStringLiteral("ok")) << second->output().toStdString();
    EXPECT_FALSE(m_progress.contains(QStringLiteral("Downloading Laravel installer 5.32.0")));
    EXPECT_TRUE(m_progress.contains(QStringLiteral("Creating Laravel project")));
    EXPECT_TRUE(QFileInfo::exists(m_parent.filePath(QStringLiteral("shop/public/build/manifest.json"))));
    EXPECT_TRUE(QFileInfo::exists(m_parent.filePath(QStringLiteral("shop/vendor/bin/phpunit"))));
    EXPECT_TRUE(stagingFolders(otherVolume.path()).isEmpty());
    EXPECT_TRUE(QDir(m_parent.path())
                    .entryList({QStringLiteral(".KIVLaravel-*")}, QDir::Hidden | QDir::Dirs)
                    .isEmpty());
}

TEST_F(LaravelInstallerTest, GuardsRefuseBeforeAnythingChanges)
{
    QTemporaryDir tools;
    // Programs inside the other local PHP tool's folders, and a Node.js without npm beside it.
    for (const char *relative :
         {"ruru/bin/php", "Ruru/composer", "ruru-lower/ruru/composer", "lonely/node"}) {
        test::writeFile(tools.filePath(QLatin1String(relative)), "#!/bin/sh\n", 0755);
    }
    const RuntimeInstallation php = test::debianPHP();
    RuntimeInstallation oldPHP = php;
    oldPHP.version = QStringLiteral("8.1.30");
    RuntimeInstallation foreignPHP = php;
    foreignPHP.executablePath = tools.filePath(QStringLiteral("ruru/bin/php"));
    RuntimeInstallation laterPHP = php;
    laterPHP.version = QStringLiteral("8.10.0");
    RuntimeInstallation nextPHP = php;
    nextPHP.version = QStringLiteral("9.0");
    RuntimeInstallation notPHP = debianNode();
    RuntimeInstallation lonelyNode = debianNode();
    lonelyNode.executablePath = tools.filePath(QStringLiteral("lonely/node"));
    const QString phpMessage =
        QStringLiteral("Select an installed PHP 8.2 or newer runtime to create Laravel projects.");
    const QString composerMessage =
        QStringLiteral("Install Composer in KIV before creating a Laravel project.");
    const QString nodeMessage = QStringLiteral(
        "Select an installed Node.js runtime with npm, or turn off installing Node dependencies.");

    struct Case
    {
        const char *label;
        QString name;
        RuntimeInstallation php;
        QString composer;
        bool nodeDependencies;
        std::optional<RuntimeInstallation> node;
        bool cancelled;
        QString expected;
    };
    const Case cases[] = {
        {"invalid name", QStringLiteral("My-App"), php, composer, false, std::nullopt, false,
         QStringLiteral(
             "Use 1–63 lowercase letters, numbers or hyphens for the project name, starting with a letter "
             "or number.")},
        {"PHP 8.1", QStringLiteral("app"), oldPHP, composer, false, std::nullopt, false, phpMessage},
        // Versions compare number by number: these pass and reach the Node.js guard.
        {"PHP 8.10", QStringLiteral("app"), laterPHP, composer, true, std::nullopt, false, nodeMessage},
        {"PHP 9.0", QStringLiteral("app"), nextPHP, composer, true, std::nullopt, false, nodeMessage},
        {"not PHP", QStringLiteral("app"), notPHP, composer, false, std::nullopt, false, phpMessage},
        {"PHP of another tool", QStringLiteral("app"), foreignPHP, composer, false, std::nullopt, false,
         phpMessage},
        {"no Composer", QStringLiteral("app"), php, tools.filePath(QStringLiteral("none.phar")), false,
         std::nullopt, false, composerMessage},
        {"Composer of another tool", QStringLiteral("app"), php,
         tools.filePath(QStringLiteral("Ruru/composer")), false, std::nullopt, false, composerMessage},
        // Only the exact folder name counts for Composer: this one reaches the Node.js guard.
        {"lower-case folder", QStringLiteral("app"), php,
         tools.filePath(QStringLiteral("ruru-lower/ruru/composer")), true, std::nullopt, false, nodeMessage},
        {"Node.js missing", QStringLiteral("app"), php, composer, true, std::nullopt, false, nodeMessage},
        {"npm missing", QStringLiteral("app"), php, composer, true, lonelyNode, false, nodeMessage},
        {"cancelled", QStringLiteral("app"), php, composer, false, std::nullopt, true,
         QStringLiteral("cancelled")},
    };
    const std::unique_ptr<LaravelInstaller> creator = installer(m_temporary.path());
    int changes = 0;
    QObject::connect(creator.get(), &LaravelInstaller::changed, creator.get(), [&changes] { ++changes; });
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        LaravelProjectOptions wanted = options(c.name);
        wanted.installNodeDependencies = c.nodeDependencies;
        const CancellationToken cancel;
        if (c.cancelled) {
            cancel.cancel();
        }
        EXPECT_EQ(test::awaitOutcome(creator->create(wanted, c.php, c.composer, c.node, cancel)), c.expected);
    }
    EXPECT_EQ(changes, 0);
    EXPECT_FALSE(creator->isCreating());
    EXPECT_TRUE(creator->progress().isEmpty());
    EXPECT_TRUE(stagingFolders(m_temporary.path()).isEmpty());
    EXPECT_TRUE(QDir(m_root.filePath(QStringLiteral("tools")))
                    .entryList({QStringLiteral("laravel-installer")})
                    .isEmpty());
}

TEST_F(LaravelInstallerTest, RefusesASecondCreationAndStopsTheInstallerWhenCancelled)
{
    const std::unique_ptr<LaravelInstaller> creator = installer(m_temporary.path());
    const CancellationToken cancel;
    QString second;
    std::optional<OwnedCommandChildren::Identity> setup;
    // The stand-in's setup of this project runs for a minute: time enough to be refused and stopped.
    const test::TriggerWhen whileInstalling(
        [&creator, &setup] {
            if (creator->progress() == QStringLiteral("Creating Laravel project")) {
                setup = runningSetupCommand();
            }
            return setup.has_value();
        },
        [&] {
            second = test::awaitOutcome(
                creator->create(options(QStringLiteral("other")), test::debianPHP(), composer, std::nullopt));
            cancel.cancel();
        });
    EXPECT_EQ(create(*creator, options(QStringLiteral("slow-setup")), std::nullopt, cancel),
              QStringLiteral("cancelled"));
    ASSERT_TRUE(whileInstalling.fired());
    EXPECT_FALSE(setup->isAlive());
    EXPECT_EQ(second, QStringLiteral("A Laravel project is already being created."));
    EXPECT_EQ(creator->progress(), QStringLiteral("Creation cancelled"));
    EXPECT_FALSE(creator->isCreating());
    EXPECT_FALSE(creator->output().contains(QStringLiteral("cancel"), Qt::CaseInsensitive));
    EXPECT_TRUE(stagingFolders(m_temporary.path()).isEmpty());
    EXPECT_FALSE(QFileInfo::exists(m_parent.filePath(QStringLiteral("slow-setup"))));
    EXPECT_FALSE(QFileInfo::exists(m_parent.filePath(QStringLiteral("other"))));
}

TEST_F(LaravelInstallerTest, AFailedCreationLeavesTheDestinationUntouched)
{
    struct Case
    {
        const char *label;
        QString name;
        bool nodeDependencies;
        QString expected;
    };
    const Case cases[] = {
        {"setup command failed", QStringLiteral("broken-setup"), false,
         QStringLiteral("Laravel setup failed: the database could not be migrated")},
        {"database file missing", QStringLiteral("half-made"), false,
         setupFailure(QStringLiteral("database/database.sqlite"))},
        {"front end not built", QStringLiteral("no-manifest"), true,
         QStringLiteral(
             "The frontend build did not create its asset manifest. Check the installation output and try "
             "again.")},
        {"destination appeared meanwhile", QStringLiteral("late"), false,
         QStringLiteral("A file or folder named late already exists. Choose another project name.")},
    };
    const std::unique_ptr<LaravelInstaller> creator = installer(m_temporary.path());
    const QString late = m_parent.filePath(QStringLiteral("late"));
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        const test::TriggerWhen someoneElse(
            [&creator, &c] {
                return c.name == QStringLiteral("late") &&
                       creator->progress() == QStringLiteral("Creating Laravel project");
            },
            [&late] { QDir().mkdir(late); });
        LaravelProjectOptions wanted = options(c.name);
        wanted.installNodeDependencies = c.nodeDependencies;
        EXPECT_EQ(create(*creator, wanted, c.nodeDependencies ? std::optional(debianNode()) : std::nullopt),
                  c.expected);
        EXPECT_EQ(creator->progress(), QStringLiteral("Creation failed"));
        EXPECT_TRUE(creator->output().endsWith(c.expected + u'\n'));
        EXPECT_FALSE(creator->isCreating());
        EXPECT_TRUE(stagingFolders(m_temporary.path()).isEmpty());
    }
    EXPECT_EQ(QDir(m_parent.path()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden),
              QStringList{QStringLiteral("late")});
    EXPECT_TRUE(QDir(late).isEmpty(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden));
}

TEST_F(LaravelInstallerTest, KeepsOnlyTheTailOfLongOutput)
{
    const std::unique_ptr<LaravelInstaller> creator = installer(m_temporary.path());
    EXPECT_EQ(create(*creator, options(QStringLiteral("chatty"))), QStringLiteral("ok"));
    const QString &output = creator->output();
    EXPECT_EQ(output.size(), LaravelInstaller::outputCharacterLimit);
    EXPECT_TRUE(output.startsWith(QStringLiteral("éé")));
    EXPECT_TRUE(
        output.endsWith(QStringLiteral("Application ready in [chatty].\n\nLaravel Framework 12.0.0\n\n")));
}

TEST_F(LaravelInstallerTest, AnIncompleteInstallerCacheIsRefusedNotRepaired)
{
    const std::unique_ptr<LaravelInstaller> creator = installer(m_temporary.path());
    recordProgress(*creator);
    const QString cache = creator->installerCache(test::debianPHP().version);
    test::writeFile(cache + QStringLiteral("/vendor/autoload.php"), "<?php\n");

    EXPECT_EQ(create(*creator, options(QStringLiteral("blog"))),
              QStringLiteral("The private Laravel installer cache is incomplete at ") + cache +
                  QStringLiteral(". Remove that cache folder and try again."));
    EXPECT_EQ(m_progress, (QStringList{QStringLiteral("Checking PHP"), QStringLiteral("Creation failed")}));
    EXPECT_EQ(QDir(cache).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden),
              QStringList{QStringLiteral("vendor")});
    EXPECT_TRUE(stagingFolders(m_temporary.path()).isEmpty());
    EXPECT_FALSE(QFileInfo::exists(m_parent.filePath(QStringLiteral("blog"))));
}

TEST_F(LaravelInstallerTest, ThroughADevelopersPackageHostTheInstallerCacheIsNeitherReadNorWritten)
{
    // The repository here is a local folder, so the proxy is never reached.
    const std::unique_ptr<LaravelInstaller> creator =
        installer(m_temporary.path(),
                  NetworkSessionConfiguration::shared(std::nullopt, QNetworkProxy(QNetworkProxy::HttpProxy,
                                                                                  QStringLiteral("127.0.0.1"),
                                                                                  test::freeLoopbackPort())));
    recordProgress(*creator);
    // A complete cache of the public registry's installer would fail loudly if it ran.
    const QString cache = creator->installerCache(test::debianPHP().version);
    const QByteArray kept = "<?php throw new RuntimeException('The kept installer ran.');\n";
    test::writeFile(cache + QStringLiteral("/.marlo-complete"), "5.32.0\n");
    test::writeFile(cache + QStringLiteral("/vendor/autoload.php"), kept);

    EXPECT_EQ(create(*creator, options(QStringLiteral("blog"))), QStringLiteral("ok"))
        << creator->output().toStdString();
    EXPECT_TRUE(m_progress.contains(QStringLiteral("Downloading Laravel installer 5.32.0")));
    EXPECT_TRUE(QFileInfo::exists(m_parent.filePath(QStringLiteral("blog/artisan"))));
    QFile autoload(cache + QStringLiteral("/vendor/autoload.php"));
    ASSERT_TRUE(autoload.open(QIODevice::ReadOnly));
    EXPECT_EQ(autoload.readAll(), kept);
    EXPECT_EQ(QDir(cache).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden),
              (QStringList{QStringLiteral(".marlo-complete"), QStringLiteral("vendor")}));
    EXPECT_TRUE(stagingFolders(m_temporary.path()).isEmpty());
}

// A creation killed while it copies the project beside the user's folders (its working folder on
// another file system) leaves a copy there that the next launch of the real app removes, and only
// that: a folder of the same shape it did not make, and a link named so, stay.
TEST_F(LaravelInstallerTest, ACopyCutShortBesideTheUsersFoldersIsRemovedAtTheNextLaunch)
{
    if (const std::optional<test::KilledServiceStart::AppSide> side = test::KilledServiceStart::appSide()) {
        // The run as the app: the creation on the data root it is given, until it is killed.
        const test::ScopedEnvironmentVariable home("KIV_HOME", side->root);
        useLocalInstallerRepository(side->root);
        const std::unique_ptr<LaravelInstaller> creator = installer(QString(), std::nullopt, side->root);
        LaravelProjectOptions blog = options(QStringLiteral("blog"));
        blog.parentDirectory = qEnvironmentVariable("KIV_TEST_LARAVEL_PARENT");
        const QString outcome = create(*creator, blog);
        // Reaching the end means the kill point never came: the test then reads why.
        std::printf("%s\n%s\n", outcome.toUtf8().constData(), creator->output().toUtf8().constData());
        std::fflush(stdout);
        return;
    }
    if (!QFileInfo(QStringLiteral("/dev/shm")).isWritable()) {
        GTEST_SKIP() << "/dev/shm is not writable here";
    }
    const QString front = test::runnable(QStringLiteral(KIV_FRONT_PROGRAM));
    test::AppUnderTest kiv(test::runnable(QStringLiteral(KIV_APP_PROGRAM)), front);
    const DataRoot data(kiv.root());
    QTemporaryDir projects(QStringLiteral("/dev/shm/kiv-laravel-XXXXXX"));
    ASSERT_TRUE(projects.isValid());
    const auto copies = [&projects] {
        return QDir(projects.path())
            .entryList({CrashLeftovers::creationCopyPrefix + u'*'},
                       QDir::AllEntries | QDir::Hidden | QDir::System);
    };
    // The user's own: a folder named like a copy, and a link so named to another folder of theirs.
    const QString ownFolder = projects.filePath(CrashLeftovers::creationCopyPrefix +
                                                QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper());
    test::writeFile(ownFolder + QStringLiteral("/notes.txt"), "mine");
    test::writeFile(projects.filePath(QStringLiteral("site/index.php")), "<?php\n");
    const QString ownLink = projects.filePath(CrashLeftovers::creationCopyPrefix +
                                              QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper());
    ASSERT_TRUE(QFile::link(projects.filePath(QStringLiteral("site")), ownLink));
    const QStringList users = copies();
    // The copy is held once complete, before its rename, so the kill always lands mid-move.
    const QString heldCopy = data.file(QStringLiteral("bin/cp"));
    test::writeFile(
        heldCopy,
        "#!/bin/sh\ncase \"$4\" in */.KIVLaravel-*) /bin/cp \"$@\" || exit 1; exec sleep 300;; esac\n"
        "exec /bin/cp \"$@\"\n",
        0755);
    {
        // The killed run's own temporary folders go with this one, as it cannot remove them.
        QTemporaryDir scratch;
        const testing::TestInfo *info = testing::UnitTest::GetInstance()->current_test_info();
        test::KilledServiceStart creation(QString::fromUtf8(info->test_suite_name()) + u'.' +
                                              QString::fromUtf8(info->name()),
                                          data.path(), QUrl(), QByteArray(), QUuid());
        creation.setVariable(QStringLiteral("KIV_TEST_LARAVEL_PARENT"), projects.path());
        creation.setVariable(QStringLiteral("TMPDIR"), scratch.path());
        const auto copied = [&] {
            const QStringList now = copies();
            return std::any_of(now.begin(), now.end(), [&](const QString &name) {
                return !users.contains(name) &&
                       QFileInfo::exists(projects.filePath(name + QStringLiteral("/artisan")));
            });
        };
        ASSERT_TRUE(creation.killWhen(copied, test::KilledServiceStart::Kill::wholeTree))
            << creation.output().toStdString();
    }
    ASSERT_EQ(copies().size(), users.size() + 1);
    ASSERT_TRUE(QFile::remove(heldCopy));

    QProcess app;
    ASSERT_TRUE(kiv.start(app)) << app.readAll().toStdString();
    EXPECT_TRUE(test::waitUntil([&] { return stagingFolders(data.file(QStringLiteral("cache"))).isEmpty(); },
                                std::chrono::seconds(60)));
    EXPECT_EQ(copies(), users);
    EXPECT_EQ(test::readFile(ownFolder + QStringLiteral("/notes.txt")), "mine");
    EXPECT_TRUE(QFileInfo(ownLink).isSymLink());
    EXPECT_EQ(test::readFile(projects.filePath(QStringLiteral("site/index.php"))), "<?php\n");
    EXPECT_FALSE(QFileInfo::exists(projects.filePath(QStringLiteral("blog"))));
    ::kill(static_cast<pid_t>(app.processId()), SIGTERM);
    ASSERT_TRUE(
        test::waitUntil([&] { return app.state() == QProcess::NotRunning; }, std::chrono::seconds(60)));
    if (test::isRoot()) {
        const QString fullClient =
            QFileInfo(QStringLiteral(KIV_FRONT_PROGRAM)).absolutePath() + QStringLiteral("/kiv-cli-full");
        EXPECT_EQ(test::rerunCurrentTestAsNobody(
                      {QStringLiteral(KIV_APP_PROGRAM), QStringLiteral(KIV_FRONT_PROGRAM), fullClient}),
                  0)
            << "the same for an ordinary user";
    }
}

} // namespace
} // namespace kiv
