// SPX without the real module (Debian does not package it): the PHP options that load it for a
// site, the site's private key and capture link, installs and imports with a minimal module that
// Debian's PHP really loads, the release check, and the dashboard served by Debian's PHP with a
// router that answers as SPX's web interface does.
#include "core/profiling/InspectorSPX.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QUrlQuery>

#include "FixturePrograms.h"
#include "core/foundation/KIVError.h"
#include "core/sites/Site.h"
#include "core/software/RuntimeInstallation.h"
#include "fixtures/PHPPackageTrees.h"
#include "package-kit/LoopbackPackageOrigin.h"
#include "support/EventWait.h"
#include "support/LoopbackHttp.h"
#include "support/TestEnvironment.h"

namespace kiv {
namespace {

class InspectorSPXTest : public ::testing::Test
{
protected:
    InspectorSPXTest()
    {
        test::writeFile(extension, "not really SPX");
        test::writeFile(extensionFolder + QStringLiteral("/web-ui/index.html"), "<title>SPX</title>");
    }

    QString describe(const QString &path)
    {
        try {
            InspectorSPX::webArguments(root, site, path);
            return QStringLiteral("accepted");
        } catch (const KIVError &error) {
            return error.message();
        }
    }

    QTemporaryDir folder;
    DataRoot root{folder.filePath(QStringLiteral("data"))};
    QUuid site = QUuid::createUuid();
    QString extensionFolder = root.file(QStringLiteral("profiling/spx/extensions/8.2"));
    QString extension = extensionFolder + QStringLiteral("/spx.so");
};

TEST_F(InspectorSPXTest, LoadsTheInstalledExtensionWithTheSitesKeyAndFolders)
{
    const QStringList arguments = InspectorSPX::webArguments(root, site, extension);
    const QString keyPath =
        QFileInfo(InspectorSPX::dataDirectory(root, site)).path() + QStringLiteral("/key");
    QFile keyFile(keyPath);
    ASSERT_TRUE(keyFile.open(QIODevice::ReadOnly));
    const QString key = QString::fromUtf8(keyFile.readAll());
    EXPECT_TRUE(QRegularExpression(QStringLiteral("^[a-f0-9]{64}$")).match(key).hasMatch())
        << key.toStdString();
    struct stat status = {};
    ASSERT_EQ(stat(QFile::encodeName(keyPath).constData(), &status), 0);
    EXPECT_EQ(status.st_mode & 07777, 0600u);

    const QString data = InspectorSPX::dataDirectory(root, site);
    EXPECT_EQ(
        arguments,
        (QStringList{QStringLiteral("-d"), QStringLiteral("extension=") + extension, QStringLiteral("-d"),
                     QStringLiteral("spx.data_dir=") + data, QStringLiteral("-d"),
                     QStringLiteral("spx.http_enabled=1"), QStringLiteral("-d"),
                     QStringLiteral("spx.http_key=") + key, QStringLiteral("-d"),
                     QStringLiteral("spx.http_ip_whitelist=127.0.0.1"), QStringLiteral("-d"),
                     QStringLiteral("spx.http_ip_var=REMOTE_ADDR"), QStringLiteral("-d"),
                     QStringLiteral("spx.http_ui_assets_dir=") + extensionFolder + QStringLiteral("/web-ui"),
                     QStringLiteral("-d"), QStringLiteral("zlib.output_compression=0")}));
    EXPECT_TRUE(QFileInfo(data).isDir());
    EXPECT_EQ(InspectorSPX::webArguments(root, site, extension), arguments) << "the key is made once";
}

TEST_F(InspectorSPXTest, RefusesExtensionsAndAssetsOutsideKIVsFolderAndADamagedKey)
{
    const QString elsewhere = folder.filePath(QStringLiteral("elsewhere/spx.so"));
    test::writeFile(elsewhere, "x");
    const QString renamed = extensionFolder + QStringLiteral("/other.so");
    test::writeFile(renamed, "x");
    const QString useKIVs = QStringLiteral("Use an SPX extension installed or imported into KIV.");
    EXPECT_EQ(describe(elsewhere), useKIVs);
    EXPECT_EQ(describe(renamed), useKIVs);
    EXPECT_EQ(describe(extensionFolder + QStringLiteral("/missing/spx.so")), useKIVs);

    // Assets replaced by a link to another folder, then missing.
    const QString assets = extensionFolder + QStringLiteral("/web-ui");
    const QString moved = folder.filePath(QStringLiteral("moved-ui"));
    ASSERT_TRUE(QDir().rename(assets, moved));
    ASSERT_TRUE(QFile::link(moved, assets));
    const QString reinstall =
        QStringLiteral("The SPX dashboard assets are missing or were moved. Reinstall SPX.");
    EXPECT_EQ(describe(extension), reinstall);
    ASSERT_TRUE(QFile::remove(assets));
    EXPECT_EQ(describe(extension), reinstall);
    ASSERT_TRUE(QDir().rename(moved, assets));

    // A stored key with a trailing line feed or in capitals is refused and left as it is.
    const QString keyPath =
        QFileInfo(InspectorSPX::dataDirectory(root, site)).path() + QStringLiteral("/key");
    test::writeFile(keyPath, QByteArray(64, 'a') + '\n', 0600);
    EXPECT_EQ(describe(extension), QStringLiteral("This site's private SPX key is invalid."));
    const QByteArray capitals(64, 'A');
    test::writeFile(keyPath, capitals, 0600);
    EXPECT_EQ(describe(extension), QStringLiteral("This site's private SPX key is invalid."));
    QFile keyFile(keyPath);
    ASSERT_TRUE(keyFile.open(QIODevice::ReadOnly));
    EXPECT_EQ(keyFile.readAll(), capitals);
}

int modeOf(const QString &path)
{
    struct stat status = {};
    return lstat(QFile::encodeName(path).constData(), &status) == 0 ? int(status.st_mode & 07777) : -1;
}

QByteArray contentsOf(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("<unreadable>");
}

RuntimeInstallation phpRuntime(const QString &executable, const QString &version = QStringLiteral("8.2.7"),
                               const QString &source = QStringLiteral("System"))
{
    return RuntimeInstallation::make(RuntimeFamily::php, version, executable, source);
}

/// The minimal SPX module that Debian's PHP loads and reports as 0.4.22.
QString fixtureSPX()
{
    return QString::fromUtf8(test::fixturePHPExtensionFolder) + QStringLiteral("/spx.so");
}

class InspectorSPXManagerTest : public ::testing::Test
{
protected:
    InspectorSPXManagerTest()
    {
        test::writeFile(assets + QStringLiteral("/index.html"), "<title>SPX</title>");
    }

    QString runtimeFolder(const RuntimeInstallation &runtime) const
    {
        return QFileInfo(spx.extensionURL(runtime)).path();
    }

    test::TemporaryDataRoot data;
    DataRoot root{data.path()};
    InspectorSPX spx{root};
    QTemporaryDir chosen;
    QString assets = chosen.filePath(QStringLiteral("web-ui"));
    RuntimeInstallation debian =
        phpRuntime(test::PHPPackageFixture::debianPHPProgram, test::PHPPackageFixture::debianPHPVersion());
};

TEST(InspectorSPXSupport, CoversPHP82To85)
{
    const std::pair<const char *, bool> cases[] = {{"8.2.0", true},  {"8.5.1", true},  {"8.1.30", false},
                                                   {"8.6.0", false}, {"9.0.0", false}, {"x", false}};
    for (const auto &[version, supported] : cases) {
        SCOPED_TRACE(version);
        EXPECT_EQ(
            InspectorSPX::supports(phpRuntime(QStringLiteral("/usr/bin/php"), QString::fromLatin1(version))),
            supported);
    }
    EXPECT_FALSE(InspectorSPX::supports(
        RuntimeInstallation::make(RuntimeFamily::node, QStringLiteral("8.2.0"), QStringLiteral("/n"), {})));
}

TEST_F(InspectorSPXManagerTest, ImportsTheModuleAndItsAssetsAndRemovesThem)
{
    const QString installed = test::awaitWithin(spx.importExtension(fixtureSPX(), assets, debian));
    const QString folder = runtimeFolder(debian);
    EXPECT_EQ(installed, folder + QStringLiteral("/spx.so"));
    EXPECT_EQ(spx.installedExtension(debian), installed);
    EXPECT_EQ(contentsOf(installed), contentsOf(fixtureSPX()));
    EXPECT_EQ(modeOf(installed), 0700);
    EXPECT_EQ(contentsOf(folder + QStringLiteral("/web-ui/index.html")), "<title>SPX</title>");
    EXPECT_EQ(contentsOf(folder + QStringLiteral("/version.txt")), "0.4.22");
    EXPECT_EQ(
        QDir(folder).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot),
        (QStringList{QStringLiteral("spx.so"), QStringLiteral("version.txt"), QStringLiteral("web-ui")}))
        << "no staging folder is left";
    EXPECT_EQ(spx.installationRevision(), 1u);

    // Without its assets the copy does not count as installed, though its version is still known.
    ASSERT_TRUE(QFile::remove(folder + QStringLiteral("/web-ui/index.html")));
    EXPECT_EQ(spx.installedExtension(debian), std::nullopt);
    EXPECT_EQ(spx.installedVersion(debian), QStringLiteral("0.4.22"));

    spx.remove(debian);
    EXPECT_FALSE(QFileInfo::exists(folder));
    spx.remove(debian);
    EXPECT_EQ(spx.installationRevision(), 3u);
}

TEST_F(InspectorSPXManagerTest, RefusesWrongPairsAndAssetsThatAreNotPlainFilesWithinTheLimit)
{
    const QString choosePair =
        QStringLiteral("Choose an SPX .so extension and its matching web-ui asset folder.");
    const QString upperCase = chosen.filePath(QStringLiteral("spx.SO"));
    ASSERT_TRUE(QFile::copy(fixtureSPX(), upperCase));
    const QString huge = chosen.filePath(QStringLiteral("huge/spx.so"));
    test::writeFile(huge, "");
    ASSERT_TRUE(QFile::resize(huge, 64'000'000));
    const QString linkedAssets = chosen.filePath(QStringLiteral("linked-ui"));
    ASSERT_TRUE(QFile::link(assets, linkedAssets));
    const QString emptyAssets = chosen.filePath(QStringLiteral("empty-ui"));
    ASSERT_TRUE(QDir().mkpath(emptyAssets));
    struct Case
    {
        const char *label;
        QString module;
        QString assets;
        QString outcome;
    };
    const Case cases[] = {
        {"upper-case extension", upperCase, assets, choosePair},
        {"64,000,000 bytes", huge, assets, choosePair},
        {"assets given as a link", fixtureSPX(), linkedAssets, choosePair},
        {"assets without index.html", fixtureSPX(), emptyAssets, choosePair},
        {"a module that is not SPX", QString::fromUtf8(test::fixtureModule), assets,
         QStringLiteral(
             "The SPX extension cannot load in the selected PHP runtime. Check its architecture and "
             "PHP version.")},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        EXPECT_EQ(test::awaitOutcome(spx.importExtension(c.module, c.assets, debian)), c.outcome);
    }
    EXPECT_FALSE(QFileInfo::exists(runtimeFolder(debian)));

    // Once installed, a refused import leaves the installed assets as they were.
    test::awaitWithin(spx.importExtension(fixtureSPX(), assets, debian));
    const QString withLink = chosen.filePath(QStringLiteral("with-link"));
    test::writeFile(withLink + QStringLiteral("/index.html"), "<title>SPX 2</title>");
    ASSERT_TRUE(QDir().mkpath(withLink + QStringLiteral("/css")));
    ASSERT_TRUE(QFile::link(QStringLiteral("/etc/passwd"), withLink + QStringLiteral("/css/passwd")));
    EXPECT_EQ(test::awaitOutcome(spx.importExtension(fixtureSPX(), withLink, debian)),
              QStringLiteral("SPX UI assets must not contain symbolic links."));
    const QString oversized = chosen.filePath(QStringLiteral("oversized"));
    test::writeFile(oversized + QStringLiteral("/index.html"), "<title>SPX 3</title>");
    test::writeFile(oversized + QStringLiteral("/big.js"), "");
    ASSERT_TRUE(QFile::resize(oversized + QStringLiteral("/big.js"), 32'000'000));
    EXPECT_EQ(test::awaitOutcome(spx.importExtension(fixtureSPX(), oversized, debian)),
              QStringLiteral("SPX UI assets exceed the size limit."));
    EXPECT_EQ(contentsOf(runtimeFolder(debian) + QStringLiteral("/web-ui/index.html")), "<title>SPX</title>");
    EXPECT_EQ(
        QDir(runtimeFolder(debian)).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot).size(),
        3);
}

TEST_F(InspectorSPXManagerTest, AnExternalRuntimeEndsTheInstallWithItsReason)
{
    const QString external =
        QStringLiteral("Choose a KIV PHP download to install SPX in one click, or import an "
                       "extension for this external runtime.");
    EXPECT_EQ(test::awaitOutcome(spx.install(debian)), external);
    EXPECT_EQ(spx.error(), external);
    EXPECT_EQ(spx.progress(), QStringLiteral("Installation failed"));
    EXPECT_FALSE(spx.isInstalling());
    EXPECT_EQ(
        test::awaitOutcome(spx.install(phpRuntime(QStringLiteral("/usr/bin/php"), QStringLiteral("8.1.2")))),
        QStringLiteral("No compatible bundled SPX release is available for this PHP version."));
    EXPECT_EQ(spx.error(), external) << "a refusal before the start changes nothing";
}

TEST(InspectorSPXUpdates, TakesTheReleaseOfAVersionTagOnly)
{
    QTemporaryDir served;
    test::LoopbackPackageOrigin origin(served.path());
    test::TemporaryDataRoot data;
    const QString path = QStringLiteral("/repos/spx/releases/latest");
    InspectorSPX spx(DataRoot(data.path()),
                     {.releaseURL = origin.url(path), .session = origin.sessionConfiguration()});
    const QString unreadable = QStringLiteral("SPX\u2019s upstream release information could not be read.");
    struct Case
    {
        const char *label;
        QByteArray body;
        QString outcome;
    };
    const Case cases[] = {
        {"a version tag", R"({"tag_name":"v0.4.23","name":"x"})", QStringLiteral("ok")},
        {"no leading v", R"({"tag_name":"0.4.24"})", unreadable},
        {"a suffix", R"({"tag_name":"v0.4.24-rc1"})", unreadable},
        {"a tag that is no text", R"({"tag_name":4})", unreadable},
        {"no object", R"(["v0.4.24"])", unreadable},
        {"not JSON", "<html>", unreadable},
        {"1 MiB", QByteArray(1'048'576, ' '), unreadable},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        origin.publish(path, c.body);
        EXPECT_EQ(test::awaitOutcome(spx.checkForUpdates()), c.outcome);
        EXPECT_EQ(spx.latestRelease(), QStringLiteral("0.4.23"));
    }
    origin.setFault(path, {.failureCount = 1, .failureStatus = 404});
    EXPECT_EQ(test::awaitOutcome(spx.checkForUpdates()), unreadable);
}

/// Debian's PHP playing a runtime with SPX: it runs with exactly the arguments it is given, but
/// its router answers as SPX's web interface does for a loopback request carrying the site's key
/// and SPX_UI_URI, and hands every other request to KIV's own router.
class InspectorSPXDashboardTest : public InspectorSPXManagerTest
{
protected:
    InspectorSPXDashboardTest()
    {
        const QString router = chosen.filePath(QStringLiteral("spx-ui-router.php"));
        test::writeFile(
            router,
            "<?php\n"
            "if (($_GET['SPX_KEY'] ?? '') === getenv('KIV_TEST_SPX_KEY') && isset($_GET['SPX_UI_URI'])\n"
            "    && $_SERVER['REMOTE_ADDR'] === '127.0.0.1') {\n"
            "    echo '<title>SPX Control Panel</title>';\n"
            "    return;\n"
            "}\n"
            "require getenv('KIV_TEST_ROUTER');\n");
        test::writeFile(php,
                        "#!/bin/bash\n"
                        "arguments=(\"$@\")\n"
                        "last=$(( ${#arguments[@]} - 1 ))\n"
                        "export KIV_TEST_ROUTER=\"${arguments[$last]}\"\n"
                        "for argument in \"$@\"; do\n"
                        "  case \"$argument\" in spx.http_key=*) export "
                        "KIV_TEST_SPX_KEY=\"${argument#spx.http_key=}\";; esac\n"
                        "done\n"
                        "arguments[$last]='" +
                            router.toUtf8() +
                            "'\n"
                            "exec " +
                            test::PHPPackageFixture::debianPHPProgram.toUtf8() + " \"${arguments[@]}\"\n",
                        0755);
        install(runtime);
    }

    void install(const RuntimeInstallation &target)
    {
        const QString folder = runtimeFolder(target);
        ASSERT_TRUE(QDir().mkpath(folder + QStringLiteral("/web-ui")));
        ASSERT_TRUE(QFile::copy(fixtureSPX(), folder + QStringLiteral("/spx.so")));
        test::writeFile(folder + QStringLiteral("/web-ui/index.html"), "<title>SPX</title>");
    }

    static quint16 portOf(const QUrl &url) { return static_cast<quint16>(url.port()); }

    QString php = chosen.filePath(QStringLiteral("bin/php"));
    RuntimeInstallation runtime = phpRuntime(php);
    QUuid site = QUuid::createUuid();
    QUuid otherSite = QUuid::createUuid();
};

TEST_F(InspectorSPXDashboardTest, ServesTheSitesDashboardWithItsKeyOnlyAndReusesIt)
{
    const QUrl url = test::awaitWithin(spx.startDashboard(runtime, site));
    EXPECT_EQ(spx.dashboardURL(), url);
    EXPECT_EQ(spx.dashboardSiteID(), site);
    EXPECT_GE(url.port(), 39000);
    EXPECT_LE(url.port(), 39999);
    EXPECT_EQ(url.host(), QStringLiteral("127.0.0.1"));
    const QUrlQuery query(url);
    const QString key = query.queryItemValue(QStringLiteral("SPX_KEY"));
    EXPECT_EQ(query.queryItems().size(), 2);
    EXPECT_EQ(query.queryItemValue(QStringLiteral("SPX_UI_URI")), QStringLiteral("/"));
    EXPECT_TRUE(QRegularExpression(QStringLiteral("^[a-f0-9]{64}$")).match(key).hasMatch());
    EXPECT_EQ(contentsOf(root.file(QStringLiteral("profiling/spx/dashboard/router.php"))),
              "<?php http_response_code(403); echo 'Open the authenticated dashboard from KIV.';");
    // The site's key and folders are the user's alone.
    EXPECT_EQ(modeOf(QFileInfo(InspectorSPX::dataDirectory(root, site)).path()), 0700);
    EXPECT_EQ(modeOf(QFileInfo(InspectorSPX::dataDirectory(root, site)).path() + QStringLiteral("/key")),
              0600);
    EXPECT_EQ(modeOf(root.file(QStringLiteral("profiling/spx/dashboard"))), 0700);

    // The capture link and the site's PHP options carry the same key.
    Site record;
    record.id = site;
    record.port = 8123;
    record.localHost = QStringLiteral("shop.test");
    EXPECT_EQ(spx.captureURL(record),
              QUrl(QStringLiteral("http://127.0.0.1:8123?SPX_ENABLED=1&SPX_KEY=") + key));
    EXPECT_TRUE(InspectorSPX::webArguments(root, site, spx.extensionURL(runtime))
                    .contains(QStringLiteral("spx.http_key=") + key));

    const test::HttpAnswer withKey =
        test::httpRequest(portOf(url), url.toEncoded(QUrl::RemoveScheme | QUrl::RemoveAuthority));
    EXPECT_EQ(withKey.status, "200 OK");
    const test::HttpAnswer wrongKey =
        test::httpRequest(portOf(url), "/?SPX_KEY=" + QByteArray(64, 'a') + "&SPX_UI_URI=/");
    EXPECT_TRUE(wrongKey.status.startsWith("403")) << wrongKey.status.toStdString();
    EXPECT_EQ(wrongKey.body, "Open the authenticated dashboard from KIV.");

    EXPECT_EQ(test::awaitWithin(spx.startDashboard(runtime, site)), url) << "the running dashboard is reused";

    const QUrl other = test::awaitWithin(spx.startDashboard(runtime, otherSite));
    EXPECT_EQ(spx.dashboardSiteID(), otherSite);
    EXPECT_NE(QUrlQuery(other).queryItemValue(QStringLiteral("SPX_KEY")), key);
    spx.stopDashboard();
    EXPECT_EQ(spx.dashboardURL(), std::nullopt);
    EXPECT_EQ(spx.dashboardSiteID(), std::nullopt);
}

TEST_F(InspectorSPXDashboardTest, AServerThatEndsOrIsStoppedOrCancelledPublishesNothing)
{
    EXPECT_EQ(
        test::awaitOutcome(spx.startDashboard(phpRuntime(chosen.filePath(QStringLiteral("none/php"))), site)),
        QStringLiteral("Install SPX for this PHP runtime first."));

    const QString failing = chosen.filePath(QStringLiteral("failing/php"));
    test::writeFile(failing, "#!/bin/sh\nexit 3\n", 0755);
    install(phpRuntime(failing));
    EXPECT_EQ(test::awaitOutcome(spx.startDashboard(phpRuntime(failing), site)),
              QStringLiteral("SPX's local dashboard could not start."));
    EXPECT_EQ(spx.error(), QStringLiteral("SPX dashboard stopped with status 3."));
    EXPECT_EQ(spx.dashboardURL(), std::nullopt);

    const QString silent = chosen.filePath(QStringLiteral("silent/php"));
    test::writeFile(silent, "#!/bin/sh\nexec sleep 30\n", 0755);
    install(phpRuntime(silent));
    QCoro::Task<QUrl> stopped = spx.startDashboard(phpRuntime(silent), site);
    // The start now waits for its first answer.
    spx.stopDashboard();
    EXPECT_EQ(test::awaitOutcome(std::move(stopped)),
              QStringLiteral("SPX's local dashboard could not start."));
    EXPECT_EQ(spx.dashboardURL(), std::nullopt);

    CancellationToken cancel;
    QCoro::Task<QUrl> cancelled = spx.startDashboard(phpRuntime(silent), site, cancel);
    cancel.cancel();
    EXPECT_EQ(test::awaitOutcome(std::move(cancelled)), QStringLiteral("cancelled"));
    EXPECT_EQ(spx.dashboardURL(), std::nullopt);
}

} // namespace
} // namespace kiv
