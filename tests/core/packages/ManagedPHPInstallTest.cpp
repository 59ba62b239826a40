// Installing PHP runtimes end to end: signed packages from the loopback package host or from a
// local package file, and static-PHP builds, into a temporary data root.
#include "core/packages/php/ManagedPHPInstaller.h"

#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <chrono>
#include <functional>

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QThread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "DebianPHPTree.h"
#include "FixturePrograms.h"
#include "core/foundation/ChildOutputJson.h"
#include "core/foundation/KIVError.h"
#include "core/foundation/OwnedCommandChildren.h"
#include "core/foundation/Sha256.h"
#include "core/foundation/SyncWait.h"
#include "core/packages/php/ManagedPHPDownload.h"
#include "core/packages/php/PHPTreeProfile.h"
#include "core/packages/php/PrebuiltPHPLocalBundle.h"
#include "fixtures/PHPPackageTrees.h"
#include "package-kit/LoopbackPackageOrigin.h"
#include "package-kit/PHPCatalogueFixture.h"
#include "package-kit/TestSigningKey.h"
#include "package-kit/archives/TarArchiveWriter.h"
#include "platform/host/HostPlatform.h"
#include "support/EventWait.h"
#include "support/TestEnvironment.h"

namespace kiv {
namespace {
// The names of the namespace used below stay inside this file.
namespace ManagedPHPInstallTests {

// The static-PHP project's hosts as the loopback origin serves them.
const ManagedPHPDownload::Hosts staticHosts{.download = QStringLiteral("php-builds.kiv.test"),
                                            .storage = QStringLiteral("php-storage.kiv.test")};

using namespace ManagedPHPInstaller;
namespace Packages = test::PHPPackageFixture;

using test::outcome;

/// Every file and folder below `folder`, relative, sorted; folders end with "/".
QStringList treeOf(const QString &folder)
{
    QStringList entries;
    QDirIterator iterator(folder, QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                          QDirIterator::Subdirectories);
    while (iterator.hasNext()) {
        const QFileInfo entry(iterator.next());
        entries << QDir(folder).relativeFilePath(entry.filePath()) +
                       (entry.isDir() ? QStringLiteral("/") : QString());
    }
    entries.sort();
    return entries;
}

int permissions(const QString &path)
{
    struct stat status = {};
    return lstat(QFile::encodeName(path).constData(), &status) == 0 ? static_cast<int>(status.st_mode & 07777)
                                                                    : -1;
}

QByteArray contentsOf(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

/// The complete build of Debian's PHP version, made once per test run.
const Packages::Built &completePackage()
{
    static const Packages::Built built =
        Packages::build(Packages::debianPHPVersion(), Packages::completeTree());
    return built;
}

class ManagedPHPInstall : public testing::Test
{
protected:
    ManagedPHPInstall()
        : m_origin(m_served.path(), {test::LoopbackPackageOrigin::primaryHost, staticHosts.download})
    {}

    Sources sources(std::optional<PrebuiltPHPDownload::LocalSelection> selection = std::nullopt) const
    {
        return Sources{
            .configuration = {.origin = m_origin.origin(), .publicKey = m_key.publicKey()},
            .sessionConfiguration = m_origin.sessionConfiguration(),
            .localSelection = std::move(selection),
        };
    }
    ManagedPHPCatalog::Package package(std::optional<QString> publishedID = std::nullopt) const
    {
        return {.version = m_version,
                .architecture = ManagedPHPCatalog::architecture(),
                .publishedPackageID = publishedID};
    }
    RuntimeInstallation installNow(const ManagedPHPCatalog::Package &wanted, const Sources &from,
                                   QStringList *reports = nullptr)
    {
        PrebuiltPHPDownload::Progress progress;
        if (reports != nullptr) {
            progress = [reports](const QString &text) { *reports << text; };
        }
        return syncWait(install(wanted, m_root.path(), progress, from, CancellationToken()));
    }
    QString installing(const ManagedPHPCatalog::Package &wanted, const Sources &from)
    {
        return outcome([&] { installNow(wanted, from); });
    }
    QString runtimes() const { return m_root.filePath(QStringLiteral("runtimes/php")); }
    QString runtime() const { return runtimes() + u'/' + m_version; }
    int archiveRequests() const
    {
        return m_origin.requestCount(QStringLiteral("/") + completePackage().package.archive.path);
    }
    /// No staging folder of an install, a download, an import or a test start is left anywhere.
    void expectNoStagingLeft() const
    {
        for (const QString &folder : {runtimes(), PrebuiltPHPDownload::cacheRoot(m_root.path())}) {
            EXPECT_TRUE(QDir(folder)
                            .entryList({QStringLiteral(".download-*"), QStringLiteral(".local-*")},
                                       QDir::AllEntries | QDir::Hidden)
                            .isEmpty())
                << folder.toStdString();
        }
        EXPECT_TRUE(QDir(m_temporary.path()).isEmpty())
            << treeOf(m_temporary.path()).join(u' ').toStdString();
    }

    QString m_version = Packages::debianPHPVersion();
    test::ScopedEnvironmentVariable m_standInVersion{"KIV_STANDIN_PHP_VERSION", m_version};
    test::TemporaryDataRoot m_root;
    QTemporaryDir m_served;
    test::TestSigningKey m_key;
    test::LoopbackPackageOrigin m_origin;
    // Last, so that only what the install makes lands in the temporary folder.
    QTemporaryDir m_temporary;
    test::ScopedEnvironmentVariable m_temporaryFolder{"TMPDIR", m_temporary.path()};
};

TEST_F(ManagedPHPInstall, InstallsASignedPackageFromTheCatalogue)
{
    Packages::publish(m_origin, m_key, {completePackage()});
    QStringList reports;
    const RuntimeInstallation installed =
        installNow(package(completePackage().package.id), sources(), &reports);

    EXPECT_EQ(installed, (RuntimeInstallation{.family = RuntimeFamily::php,
                                              .version = m_version,
                                              .executablePath = runtime() + QStringLiteral("/bin/php"),
                                              .source = QStringLiteral("KIV")}));
    EXPECT_EQ(treeOf(runtime()), (QStringList{"SOURCE.txt", "bin/", "bin/marlo-extensions.json", "bin/php",
                                              "bin/php-fpm", "licenses/", "licenses/PHP.txt",
                                              "licenses/kiv-php-profile.json", "marlo-runtime.json"}));
    EXPECT_EQ(permissions(runtime() + QStringLiteral("/marlo-runtime.json")), 0600);
    EXPECT_EQ(permissions(runtime() + QStringLiteral("/bin/marlo-extensions.json")), 0600);
    EXPECT_EQ(permissions(runtime() + QStringLiteral("/bin/php-fpm")), 0755);
    const PrebuiltPHPDownload::Kit kit =
        PrebuiltPHPDownload::cached(m_version, m_root.path(), sources().configuration);
    EXPECT_EQ(contentsOf(runtime() + QStringLiteral("/bin/marlo-extensions.json")),
              contentsOf(kit.directory + QStringLiteral("/receipt.json")));
    EXPECT_EQ(
        contentsOf(runtime() + QStringLiteral("/SOURCE.txt")),
        QByteArray(
            "KIV prebuilt PHP and extensions. Source and third-party notices are included in licenses.\n"));

    const QByteArray receiptBytes = contentsOf(runtime() + QStringLiteral("/marlo-runtime.json"));
    EXPECT_TRUE(receiptBytes.startsWith("{\"provider\":\"KIV\",\"version\":")) << receiptBytes.toStdString();
    EXPECT_TRUE(receiptBytes.contains("\"source\":\"https:\\/\\/packages.kiv.test\\/\""));
    EXPECT_EQ(nlohmann::json::parse(receiptBytes.toStdString()).size(), 6u);
    const Receipt receipt = decodeReceipt(receiptBytes);
    EXPECT_EQ(receipt.archivesSHA256,
              (std::map<QString, QString>{
                  {completePackage().package.archive.path, completePackage().package.archive.sha256}}));
    EXPECT_EQ(receipt.architecture, ManagedPHPCatalog::architecture());
    EXPECT_EQ(reports.first(), QStringLiteral("Checking PHP %1 download…").arg(m_version));
    EXPECT_TRUE(reports.contains(QStringLiteral("Verifying PHP and PHP-FPM…")));
    expectNoStagingLeft();

    EXPECT_EQ(
        installing(package(), sources()),
        QStringLiteral("PHP %1 is already in KIV’s downloads. Refresh the installed list before continuing.")
            .arg(m_version));
}

TEST_F(ManagedPHPInstall, ReusesAVerifiedCacheEntryAndDownloadsADamagedOneAgain)
{
    Packages::publish(m_origin, m_key, {completePackage()});
    installNow(package(), sources());
    ASSERT_EQ(archiveRequests(), 1);

    QDir(runtime()).removeRecursively();
    installNow(package(completePackage().package.id), sources());
    EXPECT_EQ(archiveRequests(), 1) << "a usable cached package is installed without the network";

    QDir(runtime()).removeRecursively();
    const QString cachedPHP =
        PrebuiltPHPDownload::cachePath(m_version, m_root.path()) + QStringLiteral("/bin/php");
    QFile file(cachedPHP);
    ASSERT_TRUE(file.open(QIODevice::ReadWrite));
    file.seek(4'000);
    const char byte = file.peek(1).at(0);
    file.putChar(static_cast<char>(byte ^ 0x20));
    file.close();
    EXPECT_EQ(outcome([&] {
                  (void)PrebuiltPHPDownload::cached(m_version, m_root.path(), sources().configuration);
              }),
              QStringLiteral("The cached PHP package failed verification. KIV will download it again."));
    installNow(package(), sources());
    EXPECT_EQ(archiveRequests(), 2);
    EXPECT_EQ(contentsOf(runtime() + QStringLiteral("/bin/php")),
              contentsOf(QString::fromUtf8(test::phpStandInProgram)));
    expectNoStagingLeft();
}

TEST_F(ManagedPHPInstall, InstallsFromALocalPackageFileWithoutTheNetwork)
{
    const QByteArray envelope = m_key.envelope(
        test::PHPCatalogueFixture::payload(test::PHPCatalogueFixture::manifest({completePackage().package})));
    const QString file = m_served.filePath(QStringLiteral("php.kiv-runtime"));
    test::writeFile(file, Packages::localPackageFile(completePackage(), envelope));

    const Sources local = sources();
    const PrebuiltPHPLocalBundle::Verified verified = syncWait(PrebuiltPHPLocalBundle::read(
        file, local.configuration, QDateTime::currentDateTimeUtc(), CancellationToken()));
    const PrebuiltPHPDownload::Kit kit =
        syncWait(PrebuiltPHPDownload::importLocal(verified.package, verified.signedData, verified.archive,
                                                  m_root.path(), local.configuration, CancellationToken()));
    const PrebuiltPHPDownload::LocalSelection selection{
        .root = m_root.path(), .version = m_version, .packageID = kit.package.id};

    EXPECT_EQ(installing(package(),
                         sources(PrebuiltPHPDownload::LocalSelection{
                             .root = m_served.path(), .version = m_version, .packageID = kit.package.id})),
              QStringLiteral(
                  "This local PHP update requested a different runtime package. Nothing was downloaded."));
    EXPECT_EQ(installNow(package(kit.package.id), sources(selection)).version, m_version);
    EXPECT_EQ(treeOf(runtime()).size(), 9);
    EXPECT_TRUE(m_origin.requests().empty());
    expectNoStagingLeft();
}

TEST_F(ManagedPHPInstall, RefusesWhatItMustNotInstallBeforeTouchingAnything)
{
    Packages::publish(m_origin, m_key, {completePackage()});
    const QString other = ManagedPHPCatalog::architecture() == QLatin1String("x86_64")
                              ? QStringLiteral("aarch64")
                              : QStringLiteral("x86_64");
    EXPECT_EQ(installing({.version = m_version, .architecture = other}, sources()),
              QStringLiteral("Unsupported PHP package."));
    EXPECT_EQ(
        installing({.version = QStringLiteral("8.1.30"), .architecture = ManagedPHPCatalog::architecture()},
                   sources()),
        QStringLiteral("Unsupported PHP package."));
    EXPECT_FALSE(QFileInfo::exists(runtimes()));

    EXPECT_EQ(installing(package(QStringLiteral("php-republished")), sources()),
              QStringLiteral(
                  "This PHP package changed since you checked for updates. Check for Updates again before "
                  "installing."));
    EXPECT_EQ(archiveRequests(), 0);

    QFile::link(m_root.filePath(QStringLiteral("nowhere")), runtime());
    EXPECT_EQ(
        installing(package(), sources()),
        QStringLiteral("PHP %1 is already in KIV’s downloads. Refresh the installed list before continuing.")
            .arg(m_version));
    EXPECT_EQ(m_origin.requests().size(), 1u) << "only the catalogue was fetched";
}

TEST_F(ManagedPHPInstall, StopsWhenCancelledWhileProving)
{
    Packages::publish(m_origin, m_key, {completePackage()});
    const CancellationToken cancel;
    const PrebuiltPHPDownload::Progress cancelWhenProving = [cancel](const QString &text) {
        if (text == QStringLiteral("Verifying PHP and PHP-FPM…")) {
            cancel.cancel();
        }
    };
    EXPECT_EQ(
        outcome([&] { syncWait(install(package(), m_root.path(), cancelWhenProving, sources(), cancel)); }),
        QStringLiteral("cancelled"));
    EXPECT_TRUE(QDir(runtimes()).isEmpty());
    expectNoStagingLeft();
}

// Debian's build has its extensions as shared modules: the checks load them, in Debian's order,
// and a module that cannot load (here igbinary, which redis needs) fails the install.
TEST_F(ManagedPHPInstall, InstallsDebiansBuildByLoadingItsModules)
{
    const Packages::Built debian = Packages::build(m_version, devtools::DebianPHPTree::tree());
    Packages::publish(m_origin, m_key, {debian});
    const RuntimeInstallation installed = installNow(package(debian.package.id), sources());
    EXPECT_EQ(installed.executablePath, runtime() + QStringLiteral("/bin/php"));
    EXPECT_EQ(PHPTreeProfile::build(runtime()), PHPReleaseCompatibility::Build::debian);
    expectNoStagingLeft();

    QDir(runtime()).removeRecursively();
    QDir(PrebuiltPHPDownload::cacheRoot(m_root.path())).removeRecursively();
    Packages::Tree broken = devtools::DebianPHPTree::tree();
    broken[QStringLiteral("modules/igbinary.so")] = {contentsOf(QString::fromUtf8(test::fixtureModule)),
                                                     0644};
    const Packages::Built failing = Packages::build(m_version, broken, QStringLiteral("php-broken"));
    Packages::publish(m_origin, m_key, {failing});
    // PHP warns that igbinary could not load before the probe's JSON: the output is no JSON object.
    EXPECT_EQ(installing(package(failing.package.id), sources()),
              QStringLiteral("PHP returned an unreadable response."));
    EXPECT_TRUE(QDir(runtimes()).isEmpty());
    expectNoStagingLeft();
}

TEST_F(ManagedPHPInstall, LeavesNoTraceOfABuildThatFailsItsProbes)
{
    Packages::Tree debianPHP = Packages::completeTree();
    debianPHP[QStringLiteral("bin/php")] = {contentsOf(Packages::debianPHPProgram), 0755};
    Packages::Tree otherFPM = Packages::completeTree();
    otherFPM[QStringLiteral("bin/php-fpm")] = {contentsOf(QString::fromUtf8(test::phpStandInProgram)), 0755};
    const test::ScopedEnvironmentVariable fpmVersion("KIV_STANDIN_FPM_VERSION", QStringLiteral("8.2.0"));
    struct Case
    {
        const char *label;
        Packages::Tree tree;
        QString expected;
    };
    const Case cases[] = {
        {"Debian's PHP, which loads its extensions from ini files", debianPHP,
         QStringLiteral("PHP did not report the requested version and required extensions. The download was "
                        "discarded.")},
        {"PHP-FPM of another version", otherFPM,
         QStringLiteral("PHP-FPM does not match the requested PHP version. The download was discarded.")},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        const Packages::Built built = Packages::build(m_version, c.tree, QStringLiteral("php-") + c.label[0]);
        Packages::publish(m_origin, m_key, {built});
        EXPECT_EQ(installing(package(built.package.id), sources()), c.expected);
        EXPECT_TRUE(QDir(runtimes()).isEmpty());
        expectNoStagingLeft();
    }
}

/// A moment of a local PHP update at which the process running it is killed, recognised by what
/// the update has put on disk so far.
struct KillPoint
{
    const char *name;
    std::function<bool(const QString &cache, const QString &runtimes, const QString &version)> reached;
};

/// Whether `folder` holds an entry matching `pattern` (that contains `inside`, when given).
bool holds(const QString &folder, const QString &pattern, const QString &inside = {})
{
    for (const QString &name : QDir(folder).entryList({pattern}, QDir::AllEntries | QDir::Hidden)) {
        if (inside.isEmpty() || QFileInfo::exists(folder + u'/' + name + u'/' + inside)) {
            return true;
        }
    }
    return false;
}

const KillPoint killPoints[] = {
    {"ImportStarted",
     [](const QString &cache, const QString &, const QString &) { return holds(cache, ".local-*"); }},
    {"ImportUnpacked",
     [](const QString &cache, const QString &, const QString &) {
         return holds(cache, ".local-*", QStringLiteral("contents/bin/php-fpm"));
     }},
    {"PackageCached", [](const QString &cache, const QString &,
                         const QString &version) { return holds(cache, version + QStringLiteral("-*")); }},
    {"InstallStarted", [](const QString &, const QString &runtimes,
                          const QString &) { return holds(runtimes, ".download-*"); }},
    {"ProgramsCopied",
     [](const QString &, const QString &runtimes, const QString &) {
         return holds(runtimes, ".download-*", QStringLiteral("bin/php-fpm"));
     }},
    {"ReceiptWritten",
     [](const QString &, const QString &runtimes, const QString &) {
         return holds(runtimes, ".download-*", QStringLiteral("marlo-runtime.json"));
     }},
    {"RuntimeInPlace", [](const QString &, const QString &runtimes,
                          const QString &version) { return holds(runtimes, version); }},
};

/// Kills `pid` and every process it started, also those that outlived it.
void killProcessTree(qint64 pid, QProcess &process)
{
    const std::vector<OwnedCommandChildren::Identity> descendants =
        OwnedCommandChildren::snapshot(static_cast<std::int32_t>(pid));
    ::kill(static_cast<pid_t>(pid), SIGKILL);
    process.waitForFinished(10'000);
    for (const OwnedCommandChildren::Identity &descendant : descendants) {
        if (descendant.isAlive()) {
            ::kill(descendant.pid, SIGKILL);
        }
    }
    // This process is the subreaper: orphans of the killed update are its children now.
    for (const OwnedCommandChildren::Identity &orphan : OwnedCommandChildren::snapshot(getpid())) {
        ::kill(orphan.pid, SIGKILL);
        waitpid(orphan.pid, nullptr, 0);
    }
}

class PHPInstallUnderKill : public ManagedPHPInstall, public testing::WithParamInterface<KillPoint>
{};

TEST_P(PHPInstallUnderKill, LeavesTheOldStateOrTheCompleteRuntime)
{
    const QByteArray envelope = m_key.envelope(
        test::PHPCatalogueFixture::payload(test::PHPCatalogueFixture::manifest({completePackage().package})));
    const QString file = m_served.filePath(QStringLiteral("php.kiv-runtime"));
    test::writeFile(file, Packages::localPackageFile(completePackage(), envelope));
    ASSERT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 1), 0);

    QProcess update;
    update.start(QStringLiteral(KIV_PHP_INSTALL_CHILD),
                 {m_root.path(), file, QString::fromLatin1(m_key.publicKey().toBase64())});
    ASSERT_TRUE(update.waitForStarted(10'000));
    const QString cache = PrebuiltPHPDownload::cacheRoot(m_root.path());
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    bool reached = false;
    while (!reached && update.state() == QProcess::Running && std::chrono::steady_clock::now() < deadline) {
        reached = GetParam().reached(cache, runtimes(), m_version);
        if (!reached) {
            QThread::usleep(500);
        }
    }
    killProcessTree(update.processId(), update);
    SCOPED_TRACE(reached ? "killed at the step" : "the update ended first");

    // Either nothing is installed or everything is; the cache holds nothing or a verified entry.
    const QStringList completeRuntime{
        "SOURCE.txt",        "bin/",      "bin/marlo-extensions.json", "bin/php",
        "bin/php-fpm",       "licenses/", "licenses/PHP.txt",          "licenses/kiv-php-profile.json",
        "marlo-runtime.json"};
    const bool installed = QFileInfo::exists(runtime());
    if (installed) {
        EXPECT_EQ(treeOf(runtime()), completeRuntime);
        EXPECT_NO_THROW(decodeReceipt(contentsOf(runtime() + QStringLiteral("/marlo-runtime.json"))));
    }
    if (QFileInfo::exists(PrebuiltPHPDownload::cachePath(m_version, m_root.path()))) {
        EXPECT_EQ(outcome([&] {
                      (void)PrebuiltPHPDownload::cached(m_version, m_root.path(), sources().configuration);
                  }),
                  QStringLiteral("ok"));
    }

    // What a killed update leaves behind never stands in the way of the next one.
    if (!installed) {
        const PrebuiltPHPLocalBundle::Verified verified = syncWait(PrebuiltPHPLocalBundle::read(
            file, sources().configuration, QDateTime::currentDateTimeUtc(), CancellationToken()));
        const PrebuiltPHPDownload::Kit kit = syncWait(
            PrebuiltPHPDownload::importLocal(verified.package, verified.signedData, verified.archive,
                                             m_root.path(), sources().configuration, CancellationToken()));
        installNow(package(kit.package.id),
                   sources(PrebuiltPHPDownload::LocalSelection{
                       .root = m_root.path(), .version = m_version, .packageID = kit.package.id}));
        EXPECT_EQ(treeOf(runtime()), completeRuntime);
    }
}

INSTANTIATE_TEST_SUITE_P(AtEachStep, PHPInstallUnderKill, testing::ValuesIn(killPoints),
                         [](const testing::TestParamInfo<KillPoint> &point) {
                             return std::string(point.param.name);
                         });

class StaticPHPInstall : public ManagedPHPInstall
{
protected:
    QString archiveName(const QString &api) const
    {
        return QStringLiteral("php-%1-%2-%3-%4.tar.gz")
            .arg(m_version, api, HostPlatform::current().os, ManagedPHPCatalog::architecture());
    }
    QString archivePath(const QString &api) const
    {
        return QStringLiteral("/v3/php-bin/common/") + archiveName(api);
    }
    QByteArray publishArchive(const QString &api, const std::vector<test::TarEntry> &entries)
    {
        const QByteArray archive = test::gzipTarArchive(entries);
        m_origin.publish(archivePath(api), archive);
        return archive;
    }
    static test::TarEntry program(const char *name)
    {
        return {
            .name = name, .content = contentsOf(QString::fromUtf8(test::phpStandInProgram)), .mode = 0755};
    }
    RuntimeInstallation installStatic()
    {
        return syncWait(installStaticPHP(package(), m_root.path(), staticHosts, {},
                                         m_origin.sessionConfiguration(), CancellationToken()));
    }
};

TEST_F(StaticPHPInstall, InstallsTheTwoProgramsWithTheirReceipt)
{
    const QByteArray cli = publishArchive(QStringLiteral("cli"), {program("php")});
    const QByteArray fpm = publishArchive(QStringLiteral("fpm"), {program("php-fpm")});
    EXPECT_EQ(installStatic().executablePath, runtime() + QStringLiteral("/bin/php"));
    EXPECT_EQ(treeOf(runtime()),
              (QStringList{"SOURCE.txt", "bin/", "bin/php", "bin/php-fpm", "marlo-runtime.json"}));
    EXPECT_EQ(permissions(runtime() + QStringLiteral("/bin/php")), 0755);

    const Receipt receipt = decodeReceipt(contentsOf(runtime() + QStringLiteral("/marlo-runtime.json")));
    EXPECT_EQ(receipt.provider, QStringLiteral("StaticPHP"));
    EXPECT_EQ(receipt.source, ManagedPHPCatalog::baseURL(staticHosts).toString());
    EXPECT_EQ(receipt.archivesSHA256,
              (std::map<QString, QString>{{archiveName(QStringLiteral("cli")), Sha256::hexDigest(cli)},
                                          {archiveName(QStringLiteral("fpm")), Sha256::hexDigest(fpm)}}));
    const QStringList notice =
        QString::fromUtf8(contentsOf(runtime() + QStringLiteral("/SOURCE.txt"))).split(u'\n');
    ASSERT_EQ(notice.size(), 5);
    EXPECT_TRUE(notice[0].startsWith(QStringLiteral("PHP runtime supplied by StaticPHP (https://")));
    EXPECT_TRUE(notice[1].startsWith(QStringLiteral("Source: https://")));
    EXPECT_TRUE(notice[2].startsWith(QStringLiteral("PHP license: https://")) &&
                notice[2].endsWith(u"/license/"));
    EXPECT_EQ(notice[3], QStringLiteral("Bundled library notices: ") +
                             ManagedPHPCatalog::baseURL(staticHosts).toString() + QStringLiteral("license/"));
    EXPECT_TRUE(notice[4].isEmpty());
    expectNoStagingLeft();
}

TEST_F(StaticPHPInstall, StopsAtTheFirstArchiveThatFailsItsChecks)
{
    publishArchive(QStringLiteral("cli"),
                   {program("php"), {.name = "php.ini", .content = "memory_limit=1G\n"}});
    publishArchive(QStringLiteral("fpm"), {program("php-fpm")});
    EXPECT_EQ(outcome([&] { installStatic(); }),
              QStringLiteral("The PHP archive contains unexpected files. Nothing was installed."));
    EXPECT_EQ(m_origin.requestCount(archivePath(QStringLiteral("fpm")), staticHosts.download), 0);
    EXPECT_TRUE(QDir(runtimes()).isEmpty());
}

TEST_F(StaticPHPInstall, ReadsTheSizeWhateverTheStoredOwnerName)
{
    // Listed by name, the owner "a 0 0" would shift the size column onto a stored zero.
    test::TarEntry cli = program("php");
    cli.userName = "a 0 0";
    publishArchive(QStringLiteral("cli"), {cli});
    publishArchive(QStringLiteral("fpm"), {program("php-fpm")});
    EXPECT_EQ(outcome([&] { installStatic(); }), QStringLiteral("ok"));
}

TEST_F(StaticPHPInstall, InstallsTheProgramsWithoutTheirStoredOwnerOrMetadata)
{
    // Run as root, a tar program keeps stored owners and extended attributes (file capabilities
    // among them) unless told otherwise.
    test::TarEntry cli = program("php");
    cli.mode = 04755;
    cli.userId = 1234;
    cli.groupId = 5678;
    cli.paxRecords = {{"SCHILY.xattr.user.kiv", "stored"}};
    publishArchive(QStringLiteral("cli"), {cli});
    publishArchive(QStringLiteral("fpm"), {program("php-fpm")});
    EXPECT_EQ(outcome([&] { installStatic(); }), QStringLiteral("ok"));
    const QByteArray php = QFile::encodeName(runtime() + QStringLiteral("/bin/php"));
    struct stat status = {};
    ASSERT_EQ(lstat(php.constData(), &status), 0);
    EXPECT_EQ(status.st_uid, getuid());
    EXPECT_EQ(status.st_gid, getgid());
    EXPECT_EQ(status.st_mode & 07777, 0755u);
    EXPECT_EQ(listxattr(php.constData(), nullptr, 0), 0) << "no extended attribute";
}

TEST_F(StaticPHPInstall, RefusesAnArchiveThatIsNotGzipCompressedTar)
{
    m_origin.publish(archivePath(QStringLiteral("cli")), test::tarArchive({program("php")}));
    publishArchive(QStringLiteral("fpm"), {program("php-fpm")});
    EXPECT_EQ(outcome([&] { installStatic(); }),
              QStringLiteral("The PHP archive is not a gzip-compressed tar archive."));
    EXPECT_TRUE(QDir(runtimes()).isEmpty());
}

TEST(StaticPHPArchive, AcceptsOneBoundedRegularProgram)
{
    const QString bounded = QStringLiteral("The PHP archive must contain one bounded regular executable.");
    const QString unexpected =
        QStringLiteral("The PHP archive contains unexpected files. Nothing was installed.");
    const auto line = [](const char *mode, const char *size) {
        return QStringLiteral("%1  0 root   root %2 Jan  1  2026 php\n")
            .arg(QLatin1String(mode), QLatin1String(size));
    };
    struct Case
    {
        const char *label;
        QString names;
        QString details;
        QString expected;
    };
    const Case cases[] = {
        {"one program", QStringLiteral("php\n"), line("-rwxr-xr-x", "1234"), QStringLiteral("ok")},
        {"largest size", QStringLiteral("php"), line("-rwxr-xr-x", "256000000"), QStringLiteral("ok")},
        {"a second member", QStringLiteral("php\nphp.ini\n"), line("-rwxr-xr-x", "1234"), unexpected},
        {"a folder part", QStringLiteral("./php\n"), line("-rwxr-xr-x", "1234"), unexpected},
        {"two detail lines", QStringLiteral("php\n"), line("-rwxr-xr-x", "1") + line("-rwxr-xr-x", "1"),
         unexpected},
        {"a link", QStringLiteral("php\n"), line("lrwxrwxrwx", "10"), bounded},
        {"a folder", QStringLiteral("php\n"), line("drwxr-xr-x", "0"), bounded},
        {"empty", QStringLiteral("php\n"), line("-rwxr-xr-x", "0"), bounded},
        {"too large", QStringLiteral("php\n"), line("-rwxr-xr-x", "256000001"), bounded},
        {"thousands separator", QStringLiteral("php\n"), line("-rwxr-xr-x", "1,234"), bounded},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        EXPECT_EQ(outcome([&] { validateArchive(c.names, c.details, QStringLiteral("php")); }), c.expected);
    }
}

} // namespace ManagedPHPInstallTests
} // namespace
} // namespace kiv
