// Each runtime's Xdebug: Debian's real xdebug.so imported and removed, installs (with SPX's) from
// a managed runtime's signed kit, the refusals around them, and the upstream release check.
#include "core/profiling/InspectorXdebug.h"
#include "core/profiling/InspectorSPX.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <qcoro/qcorotimer.h>

#include "DebianPHPTree.h"
#include "FixturePrograms.h"
#include "core/foundation/CancellationError.h"
#include "core/foundation/SyncWait.h"
#include "core/packages/php/ManagedPHPCatalog.h"
#include "core/packages/php/ManagedPHPInstaller.h"
#include "core/php/InspectorKitPreparation.h"
#include "core/software/RuntimeInstallation.h"
#include "fixtures/PHPPackageTrees.h"
#include "package-kit/LoopbackPackageOrigin.h"
#include "package-kit/TestSigningKey.h"
#include "support/EventWait.h"
#include "support/TestEnvironment.h"

namespace kiv {
namespace {

using namespace std::chrono_literals;
using namespace Qt::StringLiterals;

RuntimeInstallation xdebugPHPRuntime(const QString &version, const QString &executable, const QString &source)
{
    return RuntimeInstallation::make(RuntimeFamily::php, version, executable, source);
}

RuntimeInstallation debianRuntime()
{
    return xdebugPHPRuntime(test::PHPPackageFixture::debianPHPVersion(),
                            test::PHPPackageFixture::debianPHPProgram, QStringLiteral("System"));
}

int xdebugModeOf(const QString &path)
{
    struct stat status = {};
    return stat(QFile::encodeName(path).constData(), &status) == 0 ? int(status.st_mode & 07777) : -1;
}

QByteArray xdebugFileBytes(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("<unreadable>");
}

/// A kit preparation that reports one step and then waits until it is cancelled.
QCoro::Task<InspectorExtensionKit>
waitingKit(RuntimeInstallation, std::function<void(const QString &)> progress, CancellationToken cancel)
{
    progress(QStringLiteral("Verifying PHP extension support…"));
    while (!cancel.isCancelled()) {
        co_await QCoro::sleepFor(10ms);
    }
    throw CancellationError();
}

class InspectorXdebugTest : public ::testing::Test
{
protected:
    test::TemporaryDataRoot data;
    DataRoot root{data.path()};
    InspectorXdebug xdebug{root};
};

TEST_F(InspectorXdebugTest, NamesAFolderPerResolvedProgramAndVersion)
{
    QTemporaryDir programs;
    const QString php = programs.filePath(QStringLiteral("php"));
    test::writeFile(php, "#!/bin/sh\n", 0755);
    const QString link = programs.filePath(QStringLiteral("php-link"));
    ASSERT_TRUE(QFile::link(php, link));
    const QString other = programs.filePath(QStringLiteral("other/php"));
    test::writeFile(other, "#!/bin/sh\n", 0755);

    const QString base =
        xdebug.extensionURL(xdebugPHPRuntime(QStringLiteral("8.3.1"), php, QStringLiteral("KIV")));
    EXPECT_TRUE(base.startsWith(root.file(QStringLiteral("debug/extensions/"))));
    EXPECT_TRUE(base.endsWith(QLatin1String("/xdebug.so")));
    EXPECT_EQ(QFileInfo(QFileInfo(base).path()).fileName().size(), 64);
    EXPECT_EQ(xdebug.extensionURL(xdebugPHPRuntime(QStringLiteral("8.3.1"), link, QStringLiteral("KIV"))),
              base);
    EXPECT_NE(xdebug.extensionURL(xdebugPHPRuntime(QStringLiteral("8.3.1"), other, QStringLiteral("KIV"))),
              base);
    EXPECT_NE(xdebug.extensionURL(xdebugPHPRuntime(QStringLiteral("8.3.2"), php, QStringLiteral("KIV"))),
              base);
    EXPECT_EQ(
        xdebug.installedExtension(xdebugPHPRuntime(QStringLiteral("8.3.1"), php, QStringLiteral("KIV"))),
        std::nullopt);
}

TEST(InspectorXdebugSupport, CoversPHP81To86)
{
    struct Case
    {
        RuntimeFamily family;
        const char *version;
        bool supported;
    };
    const Case cases[] = {{RuntimeFamily::php, "8.1.0", true},  {RuntimeFamily::php, "8.6.0", true},
                          {RuntimeFamily::php, "8.4.3", true},  {RuntimeFamily::php, "8.0.30", false},
                          {RuntimeFamily::php, "9.0.0", false}, {RuntimeFamily::php, "eight", false},
                          {RuntimeFamily::node, "8.2.0", false}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.version);
        const RuntimeInstallation runtime = RuntimeInstallation::make(
            c.family, QString::fromLatin1(c.version), QStringLiteral("/usr/bin/php"), QStringLiteral("KIV"));
        EXPECT_EQ(InspectorXdebug::supports(runtime), c.supported);
    }
}

TEST_F(InspectorXdebugTest, ImportsDebiansXdebugPrivatelyAndRemovesIt)
{
    const RuntimeInstallation runtime = debianRuntime();
    const QString module = QString::fromUtf8(test::debianPHPExtensionFolder) + QStringLiteral("/xdebug.so");
    int changes = 0;
    QObject::connect(&xdebug, &InspectorXdebug::changed, [&changes] { ++changes; });

    const QString installed = test::awaitWithin(xdebug.importExtension(module, runtime));
    EXPECT_EQ(installed, xdebug.extensionURL(runtime));
    EXPECT_EQ(xdebug.installedExtension(runtime), installed);
    EXPECT_EQ(xdebugFileBytes(installed), xdebugFileBytes(module));
    EXPECT_EQ(xdebugModeOf(installed), 0700);
    EXPECT_EQ(xdebugModeOf(QFileInfo(installed).path()), 0700);
    const QByteArray recorded = xdebugFileBytes(QFileInfo(installed).path() + QStringLiteral("/version.txt"));
    EXPECT_TRUE(recorded.startsWith("3.")) << recorded.toStdString();
    EXPECT_FALSE(recorded.endsWith('\n'));
    EXPECT_EQ(xdebug.installedVersion(runtime), QString::fromUtf8(recorded));
    EXPECT_EQ(xdebug.installationRevision(), 1u);
    EXPECT_GE(changes, 1);

    xdebug.remove(runtime);
    EXPECT_FALSE(QFileInfo::exists(QFileInfo(installed).path()));
    EXPECT_EQ(xdebug.installedExtension(runtime), std::nullopt);
    EXPECT_EQ(xdebug.installedVersion(runtime), std::nullopt);
    xdebug.remove(runtime);
    EXPECT_EQ(xdebug.installationRevision(), 3u) << "removing nothing still counts";
}

TEST_F(InspectorXdebugTest, RefusesFilesThatAreNotAnXdebugThisRuntimeLoads)
{
    QTemporaryDir chosen;
    const QString dylib = chosen.filePath(QStringLiteral("xdebug.dylib"));
    test::writeFile(dylib, "x");
    const QString folder = chosen.filePath(QStringLiteral("xdebug.so"));
    ASSERT_TRUE(QDir().mkpath(folder));
    const QString chooseAFile = QStringLiteral("Choose a PHP extension file smaller than 64 MB.");
    const QString cannotLoad =
        QStringLiteral("This Xdebug extension could not load in the selected PHP runtime. "
                       "Check its PHP version and processor architecture.");
    struct Case
    {
        const char *label;
        QString module;
        QString outcome;
    };
    const Case cases[] = {
        {"another file type", dylib, chooseAFile},
        {"a folder named like a module", folder, chooseAFile},
        {"a shared object that is no PHP module", QString::fromUtf8(test::fixtureModule), cannotLoad},
        {"a PHP module that is not Xdebug",
         QString::fromUtf8(test::fixturePHPExtensionFolder) + QStringLiteral("/spx.so"), cannotLoad},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        EXPECT_EQ(test::awaitOutcome(xdebug.importExtension(c.module, debianRuntime())), c.outcome);
    }
    EXPECT_FALSE(QFileInfo::exists(root.file(QStringLiteral("debug"))));
    EXPECT_EQ(xdebug.installationRevision(), 0u);
}

TEST_F(InspectorXdebugTest, InstallRefusalsAndCancellationLeaveTheStateTheyPromise)
{
    const QString noBundle =
        QStringLiteral("No compatible bundled Xdebug release is available for this PHP version.");
    EXPECT_EQ(test::awaitOutcome(xdebug.install(xdebugPHPRuntime(
                  QStringLiteral("8.0.30"), QStringLiteral("/usr/bin/php"), QStringLiteral("KIV")))),
              noBundle);
    EXPECT_EQ(xdebug.error(), std::nullopt) << "a refusal before the start changes nothing";

    const QString external =
        QStringLiteral("Choose a KIV PHP download to install Xdebug in one click, or import "
                       "an extension for this external runtime.");
    EXPECT_EQ(test::awaitOutcome(xdebug.install(xdebugPHPRuntime(
                  QStringLiteral("8.3.4"), QStringLiteral("/usr/bin/php"), QStringLiteral("System")))),
              external);
    EXPECT_EQ(xdebug.error(), external);
    EXPECT_EQ(xdebug.progress(), QString());
    EXPECT_FALSE(xdebug.isInstalling());

    // A managed PHP 8.1 passes the version rule, but its kit cannot be prepared.
    InspectorXdebug managed(root, {.prepareKit = inspectorKitPreparer(root, {})});
    const QString notOwned =
        QStringLiteral("Download a KIV-managed PHP version to install these extensions without Homebrew.");
    EXPECT_EQ(test::awaitOutcome(managed.install(xdebugPHPRuntime(
                  QStringLiteral("8.1.30"), QStringLiteral("/usr/bin/php"), QStringLiteral("KIV")))),
              notOwned);
    EXPECT_EQ(managed.error(), notOwned);

    InspectorXdebug waiting(root, {.prepareKit = waitingKit});
    const RuntimeInstallation runtime =
        xdebugPHPRuntime(QStringLiteral("8.4.1"), QStringLiteral("/usr/bin/php"), QStringLiteral("KIV"));
    CancellationToken cancel;
    QCoro::Task<QString> first = waiting.install(runtime, cancel);
    EXPECT_TRUE(waiting.isInstalling());
    EXPECT_EQ(waiting.progress(), QStringLiteral("Verifying PHP extension support…"));
    EXPECT_EQ(test::awaitOutcome(waiting.install(runtime)),
              QStringLiteral("An Xdebug installation is already running."));
    EXPECT_EQ(test::outcome([&] { waiting.remove(runtime); }),
              QStringLiteral("Wait for the Xdebug installation to finish."));
    EXPECT_EQ(waiting.progress(), QStringLiteral("Verifying PHP extension support…"));
    cancel.cancel();
    EXPECT_EQ(test::awaitOutcome(std::move(first)), QStringLiteral("cancelled"));
    EXPECT_EQ(waiting.progress(), QStringLiteral("Installation cancelled."));
    EXPECT_EQ(waiting.error(), std::nullopt);
    EXPECT_FALSE(waiting.isInstalling());
}

TEST(InspectorXdebugKit, InstallsXdebugAndSPXFromAManagedRuntimesSignedKit)
{
    namespace Packages = test::PHPPackageFixture;
    const QString version = Packages::debianPHPVersion();
    test::ScopedEnvironmentVariable standInVersion{"KIV_STANDIN_PHP_VERSION", version};
    test::TemporaryDataRoot data;
    const DataRoot root(data.path());
    QTemporaryDir served;
    test::TestSigningKey key;
    test::LoopbackPackageOrigin origin(served.path());
    static const Packages::Built built = Packages::build(version, Packages::completeTree());
    Packages::publish(origin, key, {built});
    const ManagedPHPInstaller::Sources sources{
        .configuration = {.origin = origin.origin(), .publicKey = key.publicKey()},
        .sessionConfiguration = origin.sessionConfiguration(),
    };
    const ManagedPHPCatalog::Package package{.version = version,
                                             .architecture = ManagedPHPCatalog::architecture(),
                                             .publishedPackageID = built.package.id};
    const RuntimeInstallation runtime =
        syncWait(ManagedPHPInstaller::install(package, data.path(), {}, sources, CancellationToken()));

    InspectorXdebug xdebug(root, {.prepareKit = inspectorKitPreparer(root, sources)});
    QStringList progress;
    QObject::connect(&xdebug, &InspectorXdebug::changed, [&] {
        if (progress.isEmpty() || progress.last() != xdebug.progress()) {
            progress << xdebug.progress();
        }
    });
    const QString installed = test::awaitWithin(xdebug.install(runtime));
    EXPECT_EQ(installed, xdebug.extensionURL(runtime));
    EXPECT_EQ(xdebug.installedVersion(runtime), QStringLiteral("3.5.3"));
    EXPECT_EQ(xdebug.progress(), QStringLiteral("Xdebug is ready for PHP ") + version + u'.');
    EXPECT_TRUE(progress.contains(QStringLiteral("Verifying PHP extension support…")))
        << progress.join(u'|').toStdString();
    EXPECT_EQ(xdebug.error(), std::nullopt);
    EXPECT_FALSE(xdebug.isInstalling());
    EXPECT_EQ(xdebugModeOf(installed), 0700);

    // SPX comes from the same kit, with its web interface.
    InspectorSPX spx(root, {.prepareKit = inspectorKitPreparer(root, sources)});
    const QString spxModule = test::awaitWithin(spx.install(runtime));
    EXPECT_EQ(spx.installedExtension(runtime), spxModule);
    EXPECT_EQ(spx.installedVersion(runtime), QStringLiteral("0.4.22"));
    EXPECT_EQ(spx.progress(), QStringLiteral("SPX is ready for PHP ") + version);
    EXPECT_TRUE(QFileInfo::exists(QFileInfo(spxModule).path() + QStringLiteral("/web-ui/index.html")));
}

// The run command's PHP: KIV's package of Debian's PHP, whose kit is Debian's own modules.
TEST(InspectorXdebugKit, TheDebianBuildGivesItsOwnXdebugAndSaysItHasNoSPX)
{
    namespace Packages = test::PHPPackageFixture;
    const QString version = Packages::debianPHPVersion();
    test::TemporaryDataRoot data;
    const DataRoot root(data.path());
    QTemporaryDir served;
    test::TestSigningKey key;
    test::LoopbackPackageOrigin origin(served.path());
    static const Packages::Built built = Packages::build(version, devtools::DebianPHPTree::tree());
    Packages::publish(origin, key, {built});
    const ManagedPHPInstaller::Sources sources{
        .configuration = {.origin = origin.origin(), .publicKey = key.publicKey()},
        .sessionConfiguration = origin.sessionConfiguration(),
    };
    const ManagedPHPCatalog::Package package{.version = version,
                                             .architecture = ManagedPHPCatalog::architecture(),
                                             .publishedPackageID = built.package.id};
    const RuntimeInstallation runtime =
        syncWait(ManagedPHPInstaller::install(package, data.path(), {}, sources, CancellationToken()));

    InspectorXdebug xdebug(root, {.prepareKit = inspectorKitPreparer(root, sources)});
    const QString installed = test::awaitWithin(xdebug.install(runtime));
    EXPECT_EQ(installed, xdebug.extensionURL(runtime));
    EXPECT_TRUE(xdebug.installedVersion(runtime).value_or(QString()).startsWith(u"3."_s))
        << xdebug.installedVersion(runtime).value_or(u"none"_s).toStdString();

    const std::optional<QString> reason = InspectorSPX::unavailableReason(runtime);
    ASSERT_TRUE(reason);
    EXPECT_TRUE(reason->contains(u"Debian"_s)) << reason->toStdString();
    EXPECT_FALSE(InspectorSPX::unavailableReason(debianRuntime()))
        << "no profile speaks for Debian's own PHP";
}

TEST(InspectorXdebugUpdates, TakesOnlyAStableXdebug3ReleaseFromTheTrustedHost)
{
    QTemporaryDir served;
    test::LoopbackPackageOrigin origin(served.path());
    const QString path = QStringLiteral("/rest/r/xdebug/stable.txt");
    test::TemporaryDataRoot data;
    InspectorXdebug xdebug(DataRoot(data.path()),
                           {.peclHost = origin.origin().host(), .session = origin.sessionConfiguration()});
    const QString unreadable = QStringLiteral("Xdebug's stable release information could not be read.");
    struct Case
    {
        const char *label;
        QByteArray body;
        QString outcome;
    };
    const Case cases[] = {
        {"a release and a line end", "3.5.4\n", QStringLiteral("ok")},
        {"two numbers", "3.5", unreadable},
        {"another major version", "4.0.0", unreadable},
        {"a stage word", "3.5.4 beta", unreadable},
        {"a leading v", "v3.5.4", unreadable},
        {"129 bytes", QByteArray(129, '3'), QStringLiteral("The PHP download exceeds its size limit.")},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        origin.publish(path, c.body);
        EXPECT_EQ(test::awaitOutcome(xdebug.checkForUpdates()), c.outcome);
        EXPECT_EQ(xdebug.latestRelease(), QStringLiteral("3.5.4")) << "a failed check keeps the last release";
    }

    InspectorXdebug unconfigured(DataRoot(data.path()), {.session = origin.sessionConfiguration()});
    EXPECT_EQ(test::awaitOutcome(unconfigured.checkForUpdates()),
              QStringLiteral("PHP downloads must come from the trusted upstream."));
}

} // namespace
} // namespace kiv
