// The runtimes pages against the real runtime manager, install queue and runtime-change workflow,
// with signed PHP packages served by a loopback package host: installs from the page with the
// queue's states and progress, a cancelled waiter that leaves nothing behind, a refused removal
// that names the site, a new default that a running site follows, and Debian's own PHP listed
// and replaced under "Other installations".
#include "app/views/runtimes/RuntimesPage.h"
#include "app/shell/AreaContexts.h"

#include <set>

#include <QCheckBox>
#include <QComboBox>
#include <QDialog>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPointer>
#include <QProcess>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QTabBar>
#include <QTemporaryDir>
#include <QTest>
#include <QToolButton>

#include <gtest/gtest.h>

#include "ModelInHome.h"
#include "PHPExtensionBuild.h"
#include "WidgetLookup.h"
#include "app/model/AppSiteStart.h"
#include "app/support/FileDialogs.h"
#include "app/support/PageHeading.h"
#include "app/views/runtimes/PHPGlobalDefaultsSheet.h"
#include "app/views/runtimes/PHPPreviewInstallSheet.h"
#include "app/views/runtimes/PHPPreviewNotice.h"
#include "app/views/runtimes/PHPSettingsSheet.h"
#include "app/views/runtimes/RuntimeDownloadControl.h"
#include "app/views/runtimes/RuntimeLineControls.h"
#include "app/views/runtimes/RuntimeTools.h"
#include "app/views/settings/TerminalSetupSheet.h"
#include "core/creators/PHPDeveloperTool.h"
#include "core/creators/PHPDeveloperTools.h"
#include "core/foundation/SyncWait.h"
#include "core/php/InspectorPHPSettings.h"
#include "core/php/PHPGlobalDefaults.h"
#include "core/routing/LocalHelperRegistration.h"
#include "core/runtimes/RuntimeDownloadSources.h"
#include "core/runtimes/RuntimeInstallQueue.h"
#include "core/runtimes/RuntimeManager.h"
#include "core/runtimes/RuntimeSources.h"
#include "core/sites/SiteManager.h"
#include "fixtures/PHPPackageTrees.h"
#include "package-kit/BunPackageFixture.h"
#include "package-kit/LoopbackPackageOrigin.h"
#include "package-kit/TestSigningKey.h"
#include "support/EventWait.h"
#include "support/LoopbackHttp.h"

namespace kiv {
namespace {

using namespace Qt::StringLiterals;
using namespace std::chrono_literals;
namespace Packages = test::PHPPackageFixture;

QString pageOf(const Site &site)
{
    return QString::fromUtf8(test::httpRequest(static_cast<quint16>(site.port), "/").body);
}

/// A loopback package host with Debian's PHP as a complete managed package, a light package of
/// another line (which fails its install: its PHP reports Debian's version), a PHP 8.6 preview,
/// and Node.js and Bun catalogues.
class RuntimesPageWithPackages : public testing::Test
{
protected:
    RuntimesPageWithPackages()
        : version(Packages::debianPHPVersion())
        , complete(Packages::build(version, Packages::completeTree(version)))
        , light(Packages::build(otherVersion, Packages::lightTree(otherVersion)))
        , preview(Packages::build(previewVersion, Packages::lightTree(previewVersion)))
    {
        Packages::publish(origin, key, {complete, light});
        Packages::publish(origin, key, {preview}, u"manifest-preview.json"_s);
        const QString platform = RuntimeDownloadSources::nodePlatform();
        const auto node = [&](const char *release, QJsonValue lts) {
            return QJsonObject{{u"version"_s, QString::fromLatin1(release)},
                               {u"files"_s, QJsonArray{platform}},
                               {u"lts"_s, lts}};
        };
        const QJsonArray index{node("v24.1.0", false), node("v22.11.0", u"Jod"_s),
                               node("v20.18.0", u"Iron"_s), node("v18.20.4", u"Hydrogen"_s)};
        origin.publish(u"dist/index.json"_s, QJsonDocument(index).toJson());
        origin.publish(u"nodejs/Release/main/schedule.json"_s, R"({"v18": {"end": "2025-04-30"}})");
        const PrebuiltBunDownload::Manifest bun = test::BunPackageFixture::manifest(
            {test::BunPackageFixture::package(u"1.2.3"_s), test::BunPackageFixture::package(u"1.1.38"_s)});
        origin.publish(u"bun/manifest.json"_s, key.envelope(test::BunPackageFixture::payload(bun)));
    }

    static PackageSources sources(const test::LoopbackPackageOrigin &host,
                                  const test::TestSigningKey &signing)
    {
        PackageSources all = PackageSources::fromBuildSettings();
        all.signedPackages = PackageSource{.origin = host.origin(), .publicKey = signing.publicKey()};
        all.nodeDistribution = host.origin();
        all.nodeSchedule = host.origin();
        return all;
    }

    void SetUp() override
    {
        if (!QFileInfo::exists(Packages::debianFPMProgram)) {
            GTEST_SKIP() << "Debian's PHP-FPM is not installed";
        }
        home.load();
        page.resize(test::firstRunPageSize(home.model()));
        page.show();
        // The catalogue is loaded by the page itself when it first appears.
        ASSERT_TRUE(test::waitUntil([&] { return control(u"php-8.3"_s) && control(lineOf(version)); }, 60s))
            << home->runtimes().catalogError().value_or(u""_s).toStdString();
    }

    static QString lineOf(const QString &phpVersion) { return u"php-"_s + phpVersion.section(u'.', 0, 1); }
    RuntimeLineControls *line(const QString &id)
    {
        return page.findChild<RuntimeLineControls *>(u"lineControls-"_s + id);
    }
    RuntimeDownloadControl *control(const QString &id)
    {
        RuntimeLineControls *controls = line(id);
        return controls ? controls->findChild<RuntimeDownloadControl *>(u"downloadControl"_s) : nullptr;
    }
    template <typename Widget> Widget *in(QWidget *parent, const QString &name)
    {
        return parent ? parent->findChild<Widget *>(name) : nullptr;
    }
    static inline const QString otherVersion = u"8.3.30"_s;
    static inline const QString previewVersion = u"8.6.0RC1"_s;
    QTemporaryDir served;
    test::LoopbackPackageOrigin origin{served.path()};
    test::TestSigningKey key;
    QString version;
    // The package's "php" is the stand-in, which reports the version it is told.
    test::ScopedEnvironmentVariable reported{"KIV_STANDIN_PHP_VERSION", Packages::debianPHPVersion()};
    Packages::Built complete;
    Packages::Built light;
    Packages::Built preview;
    test::ModelInHome home{sources(origin, key), origin.sessionConfiguration()};
    RuntimesPage page{runtimesContextOf(home.model()), RuntimeFamily::php};
};

TEST_F(RuntimesPageWithPackages, InstallsWithTheQueueInViewThenRefusesRemovalAndMakesTheDefaultSitesFollow)
{
    const Site blog = home.addSite(u"blog"_s, {{u"index.php"_s, "<?php echo PHP_BINARY;"}});
    test::awaitWithin(home->siteStart().startSite(blog), 120s);
    ASSERT_TRUE(home.isRunning(blog)) << home->error().value_or(u""_s).toStdString();
    ASSERT_TRUE(pageOf(blog).startsWith(u"/usr/"_s)) << "Debian's PHP serves the site first";
    Site docs = home.addSite(u"docs"_s, {{u"index.php"_s, "<?php echo 'docs';"}});
    docs.phpVersion = version;
    syncWait(home->sites().updateInBackground(docs));

    const RuntimeRelease firstRelease = control(lineOf(version))->release();
    const RuntimeRelease secondRelease = control(u"php-8.3"_s)->release();
    auto *install = in<QPushButton>(control(lineOf(version)), u"installButton"_s);
    EXPECT_EQ(install->text(), u"Install"_s);
    EXPECT_EQ(install->accessibleName(), u"Install PHP "_s + version);
    std::set<QString> firstStates;
    std::set<QString> statusLines;
    const auto note = [&] {
        if (auto *state = in<QLabel>(control(lineOf(version)), u"downloadState"_s);
            state && state->isVisible()) {
            firstStates.insert(state->text() + u" | "_s + state->toolTip());
        }
        statusLines.insert(page.findChild<QLabel *>(u"operationText"_s)->text());
    };
    // The page follows both; these connections come after its own, so it has redrawn.
    QObject::connect(&home->runtimeDownloads(), &RuntimeInstallQueue::changed, &page, note);
    QObject::connect(&home->runtimes(), &RuntimeManager::changed, &page, note);

    // The second install waits behind the first and is cancelled there.
    QTest::mouseClick(install, Qt::LeftButton);
    ASSERT_TRUE(test::waitUntil([&] { return home->runtimeDownloads().activeRelease().has_value(); }));
    QTest::mouseClick(in<QPushButton>(control(u"php-8.3"_s), u"installButton"_s), Qt::LeftButton);
    auto *secondState = in<QLabel>(control(u"php-8.3"_s), u"downloadState"_s);
    EXPECT_EQ(secondState->text(), u"Queued"_s);
    EXPECT_EQ(secondState->toolTip(), u"Position 1 in the download queue"_s);
    EXPECT_TRUE(page.findChild<QPushButton *>(u"cancelAllDownloads"_s)->isVisible());
    test::saveScreenshot(page, u"runtimes"_s, u"php-page-queue"_s);
    QTest::mouseClick(in<QToolButton>(control(u"php-8.3"_s), u"cancelDownload"_s), Qt::LeftButton);
    EXPECT_EQ(home->runtimeDownloads().status(secondRelease)->kind,
              RuntimeInstallQueue::Status::Kind::cancelled);
    EXPECT_EQ(in<QPushButton>(control(u"php-8.3"_s), u"installButton"_s)->text(), u"Retry"_s);
    const auto *ended = in<QLabel>(control(u"php-8.3"_s), u"downloadState"_s);
    EXPECT_TRUE(ended->isVisible()) << "the Retry says what ended the download";
    EXPECT_EQ(ended->text(), u"Cancelled"_s);

    ASSERT_TRUE(test::waitUntil([&] { return !home->runtimeDownloads().isBusy(); }, 240s));
    EXPECT_EQ(home->runtimeDownloads().status(firstRelease)->kind,
              RuntimeInstallQueue::Status::Kind::completed)
        << home->runtimes().lastError().value_or(u""_s).toStdString();
    const bool sawDownload = std::any_of(firstStates.begin(), firstStates.end(), [&](const QString &state) {
        return state.startsWith(u"Installing… | Downloading PHP "_s + version);
    });
    EXPECT_TRUE(sawDownload) << QStringList(firstStates.begin(), firstStates.end()).join(u'\n').toStdString();
    EXPECT_TRUE(statusLines.count(u"Downloading PHP "_s + version + u" and extensions…"_s))
        << QStringList(statusLines.begin(), statusLines.end()).join(u'\n').toStdString();
    const QString runtimes = home.root() + u"/runtimes/php"_s;
    EXPECT_FALSE(QFileInfo::exists(runtimes + u'/' + otherVersion))
        << "nothing of the cancelled install remains";
    EXPECT_EQ(QDir(runtimes).entryList(QDir::Dirs | QDir::NoDotAndDotDot), QStringList{version});

    // The installed line: "Installed", not yet the default.
    // Rows are made again whenever their line changes: every control is looked up afresh.
    const auto makeDefault = [&] { return in<QPushButton>(line(lineOf(version)), u"defaultButton"_s); };
    const auto uninstall = [&] {
        QMenu *menu = in<QMenu>(line(lineOf(version)), u"lineActions"_s);
        return menu ? menu->findChild<QAction *>(u"uninstall"_s) : nullptr;
    };
    ASSERT_TRUE(test::waitUntil([&] { return makeDefault() && makeDefault()->isEnabled(); }));
    EXPECT_TRUE(test::waitUntil([&] {
        const QList<QLabel *> labels = line(lineOf(version))->findChildren<QLabel *>(u"installedLabel"_s);
        return std::any_of(labels.begin(), labels.end(), [](QLabel *label) { return label->isVisible(); });
    }));
    EXPECT_EQ(makeDefault()->text(), u"Make Default"_s);
    EXPECT_EQ(makeDefault()->toolTip(), u"Use PHP "_s + version + u" by default."_s);

    // Removing a runtime a site is pinned to is refused, naming the site.
    ASSERT_TRUE(test::waitUntil([&] { return uninstall() && uninstall()->isEnabled(); }));
    uninstall()->trigger();
    ASSERT_TRUE(test::waitUntil([&] { return home->error().has_value(); }, 60s));
    EXPECT_EQ(*home->error(), u"docs uses PHP "_s + version +
                                  u". Choose another version for this site before removing it."_s);
    EXPECT_TRUE(QFileInfo::exists(runtimes + u'/' + version));
    home->setError(std::nullopt);

    // The new default: the running site that follows the default moves to it.
    ASSERT_TRUE(test::waitUntil([&] { return makeDefault() && makeDefault()->isEnabled(); }));
    QTest::mouseClick(makeDefault(), Qt::LeftButton);
    ASSERT_TRUE(test::waitUntil(
        [&] {
            return home->error() ||
                   home->activity().front().text == u"Set PHP "_s + version + u" as default"_s;
        },
        120s));
    ASSERT_FALSE(home->error()) << home->error()->toStdString();
    EXPECT_TRUE(pageOf(blog).startsWith(runtimes)) << pageOf(blog).toStdString();
    ASSERT_TRUE(test::waitUntil([&] { return in<QLabel>(line(lineOf(version)), u"defaultLabel"_s); }));
    EXPECT_FALSE(uninstall()->isEnabled());
    test::saveScreenshot(page, u"runtimes"_s, u"php-page-installed"_s);

    // A retried install that fails shows why: the light package's PHP reports another version.
    QTest::mouseClick(in<QPushButton>(control(u"php-8.3"_s), u"installButton"_s), Qt::LeftButton);
    ASSERT_TRUE(test::waitUntil(
        [&] {
            auto *failure = in<QToolButton>(control(u"php-8.3"_s), u"installFailure"_s);
            return failure && failure->isVisible();
        },
        120s));
    auto *failure = in<QToolButton>(control(u"php-8.3"_s), u"installFailure"_s);
    EXPECT_FALSE(failure->toolTip().isEmpty());
    EXPECT_EQ(failure->accessibleName(), u"Why PHP "_s + otherVersion + u" could not install"_s);
    EXPECT_EQ(in<QPushButton>(control(u"php-8.3"_s), u"installButton"_s)->text(), u"Retry"_s);
    test::saveScreenshot(page, u"runtimes"_s, u"php-page-failed"_s);
    QTest::mouseClick(failure, Qt::LeftButton);
    QWidget *popover = nullptr;
    ASSERT_TRUE(test::waitUntil(
        [&] { return (popover = control(u"php-8.3"_s)->findChild<QWidget *>(u"installFailurePopover"_s)); }));
    EXPECT_EQ(popover->findChild<QLabel *>(u"installFailureMessage"_s)->text(), failure->toolTip());
    test::saveScreenshot(*popover, u"runtimes"_s, u"install-failure-popover"_s);
    popover->close();
}

TEST_F(RuntimesPageWithPackages, TheRowsInstallJoinsTheCommandLinesInstallOfTheSameRelease)
{
    // The light package fails its install, so both roads must report the same failure.
    const RuntimeRelease release = control(u"php-8.3"_s)->release();
    ASSERT_EQ(release.version, otherVersion);
    const QString archive = u'/' + light.package.archive.path;
    // The row's Install is pressed while the command line's install of the release downloads.
    bool pressed = false;
    // Each time the runtime manager starts working on the release counts as one install.
    int installs = 0;
    bool installing = false;
    const auto pressWhileDownloading = [&] {
        const bool now = home->runtimes().isBusy() && home->runtimes().operation().contains(otherVersion);
        installs += now && !installing ? 1 : 0;
        installing = now;
        if (!pressed && now) {
            pressed = true;
            in<QPushButton>(control(u"php-8.3"_s), u"installButton"_s)->click();
        }
    };
    QObject::connect(&home->runtimes(), &RuntimeManager::changed, &page, pressWhileDownloading);
    QObject::connect(&home->runtimeDownloads(), &RuntimeInstallQueue::changed, &page, pressWhileDownloading);
    QProcess kiv;
    kiv.start(QStringLiteral(KIV_FRONT_PROGRAM), {u"runtime"_s, u"install"_s, u"php"_s, otherVersion});
    ASSERT_TRUE(test::waitUntil([&] { return kiv.state() == QProcess::NotRunning; }, 240s));
    const QString output = QString::fromUtf8(kiv.readAllStandardOutput() + kiv.readAllStandardError());
    ASSERT_TRUE(pressed) << output.toStdString();
    ASSERT_TRUE(test::waitUntil(
        [&] { return !home->runtimeDownloads().isBusy() && !home->runtimes().isBusy(); }, 120s));

    EXPECT_EQ(installs, 1) << "one install for both";
    EXPECT_EQ(origin.requestCount(archive), 1);
    const std::optional<RuntimeInstallQueue::Status> status = home->runtimeDownloads().status(release);
    ASSERT_TRUE(status && status->kind == RuntimeInstallQueue::Status::Kind::failed);
    EXPECT_NE(kiv.exitCode(), 0);
    EXPECT_TRUE(output.contains(status->failure)) << output.toStdString();
    auto *failure = in<QToolButton>(control(u"php-8.3"_s), u"installFailure"_s);
    ASSERT_TRUE(failure && failure->isVisible());
    EXPECT_EQ(failure->toolTip(), status->failure);
}

TEST_F(RuntimesPageWithPackages, NodeAndBunPagesListTheirCataloguedLines)
{
    RuntimesPage node(runtimesContextOf(home.model()), RuntimeFamily::node);
    node.resize(test::firstRunPageSize(home.model()));
    node.show();
    std::vector<QString> labels;
    for (const RuntimeVersionLine &line : node.lines()) {
        labels.push_back(line.lineLabel);
    }
    EXPECT_EQ(labels, (std::vector<QString>{u"24"_s, u"22"_s, u"20"_s}));
    QStringList support;
    for (const QLabel *label : node.findChildren<QLabel *>(u"releaseLabel"_s)) {
        support << label->text();
    }
    EXPECT_EQ(support, (QStringList{u"Current"_s, u"LTS · Jod"_s, u"LTS · Iron"_s}));
    EXPECT_EQ(node.findChild<RuntimeDownloadControl *>(u"downloadControl"_s)
                  ->findChild<QPushButton *>(u"installButton"_s)
                  ->text(),
              u"Install"_s);
    test::saveScreenshot(node, u"runtimes"_s, u"node-page"_s);
    // A filter that matches only a release's label keeps its line.
    QTest::keyClicks(node.findChild<QLineEdit *>(u"versionFilter"_s), u"jod"_s);
    ASSERT_EQ(node.lines().size(), 1u);
    EXPECT_EQ(node.lines().front().lineLabel, u"22"_s);

    RuntimesPage bun(runtimesContextOf(home.model()), RuntimeFamily::bun);
    bun.resize(test::firstRunPageSize(home.model()));
    bun.show();
    ASSERT_EQ(bun.lines().size(), 1u);
    EXPECT_EQ(bun.lines().front().availableRelease->version, u"1.2.3"_s);
    EXPECT_TRUE(bun.findChild<QWidget *>(u"bunNote"_s)->isVisible());
    test::saveScreenshot(bun, u"runtimes"_s, u"bun-page"_s);
}

TEST_F(RuntimesPageWithPackages, AFailedBunCatalogueIsShownOnTheBunPageAlone)
{
    // The host stops serving Bun's catalogue; a check from the PHP page refreshes every family.
    ASSERT_TRUE(QFile::remove(origin.folder() + u"/bun/manifest.json"_s));
    RuntimesPage node(runtimesContextOf(home.model()), RuntimeFamily::node);
    RuntimesPage bun(runtimesContextOf(home.model()), RuntimeFamily::bun);
    for (RuntimesPage *other : {&node, &bun}) {
        other->resize(test::firstRunPageSize(home.model()));
        other->show();
    }
    const auto failure = [](const RuntimesPage &shown) -> std::optional<QString> {
        const auto *line = test::find<QLabel>(shown, u"catalogError"_s);
        return line->isVisible() ? std::optional(line->text()) : std::nullopt;
    };
    QTest::mouseClick(test::find<QPushButton>(page, u"checkForUpdates"_s), Qt::LeftButton);
    ASSERT_TRUE(test::waitUntil([&] { return failure(bun).has_value(); }, 60s));
    EXPECT_TRUE(failure(bun)->startsWith(u"Could not refresh versions: "_s)) << failure(bun)->toStdString();
    EXPECT_TRUE(failure(bun)->contains(u"404"_s)) << failure(bun)->toStdString();
    EXPECT_FALSE(home->runtimes().catalogError(RuntimeFamily::php)) << "PHP's catalogue answered";
    EXPECT_EQ(failure(page), std::nullopt);
    EXPECT_EQ(failure(node), std::nullopt);
}

TEST_F(RuntimesPageWithPackages, NodeAndBunOtherInstallationsOfferTheCataloguedVersionOfTheirOwn)
{
    // A Bun of the user's own beside the system's Node.js, each at a version the catalogue offers.
    test::writeFile(home.filePath(u".bun/bin/bun"_s), "#!/bin/sh\necho 1.2.3\n", 0755);
    test::awaitWithin(home->runtimes().refresh(), 60s);
    const std::vector<RuntimeInstallation> systemNode =
        RuntimeSources::externalInstallations(home->runtimes().installations(), RuntimeFamily::node);
    if (systemNode.empty()) {
        GTEST_SKIP() << "no Node.js outside the data root on this machine";
    }
    const auto nodeRelease = [&](const QString &release, QJsonValue lts) {
        return QJsonObject{{u"version"_s, release},
                           {u"files"_s, QJsonArray{RuntimeDownloadSources::nodePlatform()}},
                           {u"lts"_s, lts}};
    };
    origin.publish(u"dist/index.json"_s,
                   QJsonDocument(QJsonArray{nodeRelease(u"v24.1.0"_s, false),
                                            nodeRelease(u"v"_s + systemNode.front().version, u"Iron"_s)})
                       .toJson());
    test::awaitWithin(home->runtimes().refreshCatalog(), 60s);

    struct Case
    {
        RuntimeFamily family;
        QString version;
    };
    const Case cases[] = {{RuntimeFamily::node, systemNode.front().version},
                          {RuntimeFamily::bun, u"1.2.3"_s}};
    for (const Case &c : cases) {
        SCOPED_TRACE(rawValue(c.family).toStdString());
        const std::vector<RuntimeInstallation> external =
            RuntimeSources::externalInstallations(home->runtimes().installations(), c.family);
        ASSERT_FALSE(external.empty());
        EXPECT_EQ(external.front().version, c.version);
        RuntimesPage familyPage(runtimesContextOf(home.model()), c.family);
        familyPage.resize(test::firstRunPageSize(home.model()));
        familyPage.show();
        auto *section = familyPage.findChild<QWidget *>(u"externalInstallations"_s);
        ASSERT_TRUE(section && section->isVisible());
        QTest::mouseClick(section->findChild<QToolButton *>(u"otherInstallations"_s), Qt::LeftButton);
        auto *row = section->findChild<QWidget *>(u"external-"_s + external.front().executablePath);
        ASSERT_NE(row, nullptr);
        EXPECT_FALSE(row->findChild<QLabel *>(u"noCompatibleVersion"_s)->isVisible())
            << "the catalogue offers KIV's own " << c.version.toStdString();
        auto *switchButton = row->findChild<QPushButton *>(u"switchToKIV"_s);
        ASSERT_TRUE(switchButton->isVisible());
        EXPECT_TRUE(switchButton->toolTip().contains(u" "_s + c.version + u" by default"_s))
            << switchButton->toolTip().toStdString();
    }
}

TEST_F(RuntimesPageWithPackages, APHP86PreviewIsQueuedOnlyOnceTheUserConfirms)
{
    ASSERT_TRUE(test::waitUntil([&] { return control(u"php-8.6"_s); }));
    auto *notice = page.findChild<PHPPreviewNotice *>(u"previewNotice"_s);
    EXPECT_TRUE(notice->isVisible());
    EXPECT_EQ(notice->version(), previewVersion);
    auto *badge = line(u"php-8.6"_s)->parentWidget()->findChild<QLabel *>(u"previewBadge"_s);
    ASSERT_NE(badge, nullptr);
    EXPECT_EQ(badge->text(), u"RC 1"_s);
    const RuntimeRelease release = control(u"php-8.6"_s)->release();
    const auto installButton = [&] { return in<QPushButton>(control(u"php-8.6"_s), u"installButton"_s); };
    const auto sheet = [&] { return page.findChild<PHPPreviewInstallSheet *>(u"previewInstallSheet"_s); };

    QTest::mouseClick(installButton(), Qt::LeftButton);
    ASSERT_TRUE(test::waitUntil([&] { return sheet() && sheet()->isVisible(); }));
    EXPECT_EQ(sheet()->findChild<PageHeading *>()->title(), u"PHP 8.6.0RC1 Preview"_s);
    EXPECT_EQ(sheet()->findChild<QLabel *>(u"previewTitle"_s), nullptr) << "the title is shown once";
    test::saveScreenshot(*sheet(), u"runtimes"_s, u"php-preview-install"_s);
    EXPECT_FALSE(home->runtimeDownloads().status(release)) << "nothing is queued before the user confirms";
    QTest::keyClick(sheet(), Qt::Key_Escape);
    ASSERT_TRUE(test::waitUntil([&] { return !sheet() || !sheet()->isVisible(); }));
    EXPECT_FALSE(home->runtimeDownloads().status(release));

    // The page rebuilds its rows while the sheet is open (the catalogue dropped a line
    // meanwhile): the answer still counts.
    QTest::mouseClick(installButton(), Qt::LeftButton);
    ASSERT_TRUE(test::waitUntil([&] { return sheet() && sheet()->isVisible(); }));
    Packages::publish(origin, key, {complete});
    test::awaitWithin(home->runtimes().refreshCatalog(), 60s);
    ASSERT_TRUE(test::waitUntil([&] { return !control(u"php-8.3"_s); })) << "the rows were made again";
    ASSERT_TRUE(sheet() && sheet()->isVisible()) << "the sheet outlives the row that opened it";
    QTest::mouseClick(sheet()->findChild<QPushButton *>(u"confirmPreviewInstall"_s), Qt::LeftButton);
    ASSERT_TRUE(home->runtimeDownloads().status(release));
    test::awaitWithin(home->runtimeDownloads().cancelAndWait());
}

TEST_F(RuntimesPageWithPackages, DebiansPHPIsAnOtherInstallationThatSwitchToKIVReplacesAsDefault)
{
    const std::optional<RuntimeInstallation> debian =
        home->runtimes().defaultInstallation(RuntimeFamily::php);
    ASSERT_TRUE(debian && !debian->isManaged()) << "Debian's PHP is the default";
    auto *section = page.findChild<QWidget *>(u"externalInstallations"_s);
    ASSERT_TRUE(section->isVisible());
    EXPECT_EQ(section->findChild<QLabel *>(u"otherInstallationCount"_s)->text(), u"1"_s);
    EXPECT_TRUE(section->findChild<QLabel *>(u"includesDefault"_s)->isVisible());
    QTest::mouseClick(section->findChild<QToolButton *>(u"otherInstallations"_s), Qt::LeftButton);
    auto *row = section->findChild<QWidget *>(u"external-"_s + debian->executablePath);
    ASSERT_NE(row, nullptr);
    EXPECT_EQ(row->findChild<QLabel *>(u"externalVersion"_s)->text(), debian->version);
    EXPECT_EQ(row->findChild<QLabel *>(u"externalSource"_s)->text(), debian->source);
    auto *switchButton = row->findChild<QPushButton *>(u"switchToKIV"_s);
    ASSERT_TRUE(switchButton->isVisible());
    EXPECT_EQ(switchButton->toolTip(),
              u"Use KIV PHP "_s + version + u" by default while keeping this installation."_s);

    QTest::mouseClick(switchButton, Qt::LeftButton);
    QDialog *sheet = nullptr;
    ASSERT_TRUE(test::waitUntil([&] { return (sheet = page.findChild<QDialog *>(u"switchToKIVSheet"_s)); }));
    EXPECT_EQ(sheet->findChild<QLabel *>(u"switchHeadline"_s)->text(),
              u"Switch to KIV PHP "_s + version + u"?"_s);
    EXPECT_EQ(
        sheet->findChild<QLabel *>(u"switchPins"_s)->text(),
        u"Your "_s + debian->source +
            u" installation and project version pins stay in place. Projects without a version pin use the "
            u"new default. Running sites that follow the default may restart briefly."_s);
    auto *confirm = sheet->findChild<QPushButton *>(u"confirmSwitch"_s);
    EXPECT_EQ(confirm->text(), u"Install and Switch"_s);
    test::saveScreenshot(*sheet, u"runtimes"_s, u"switch-to-kiv"_s);
    QTest::mouseClick(confirm, Qt::LeftButton);
    EXPECT_TRUE(row->findChild<QLabel *>(u"switchingText"_s)->isVisible());

    ASSERT_TRUE(test::waitUntil(
        [&] { return home->error() || home->activity().front().text == u"Moved PHP to KIV management"_s; },
        240s));
    ASSERT_FALSE(home->error()) << home->error()->toStdString();
    const std::optional<RuntimeInstallation> now = home->runtimes().defaultInstallation(RuntimeFamily::php);
    ASSERT_TRUE(now);
    EXPECT_TRUE(now->isManaged());
    EXPECT_EQ(now->version, version);
    EXPECT_TRUE(QFileInfo::exists(debian->executablePath)) << "the original installation stays";
    ASSERT_TRUE(test::waitUntil([&] {
        auto *shown = page.findChild<QWidget *>(u"external-"_s + debian->executablePath);
        auto *managed = shown ? shown->findChild<QLabel *>(u"kivDefault"_s) : nullptr;
        return managed && managed->isVisible();
    }));
    test::saveScreenshot(page, u"runtimes"_s, u"php-page-other-installations"_s);
}

TEST_F(RuntimesPageWithPackages, TheSettingsSheetChangesARunningSitesMemoryLimitAndExtensions)
{
    const QString tiny = test::PHPExtensionBuild::module(u"tiny"_s, "kivtiny");
    const std::optional<RuntimeInstallation> debian =
        home->runtimes().defaultInstallation(RuntimeFamily::php);
    ASSERT_TRUE(debian);
    const Site shop = home.addSite(
        u"shop"_s,
        {{u"index.php"_s,
          "<?php echo ini_get('memory_limit'), extension_loaded('kivtiny') ? ' tiny' : ' plain';"}});
    test::awaitWithin(home->siteStart().startSite(shop), 120s);
    ASSERT_TRUE(home.isRunning(shop)) << home->error().value_or(u""_s).toStdString();
    const QString before = pageOf(shop);
    ASSERT_TRUE(before.endsWith(u" plain"_s)) << before.toStdString();
    ASSERT_FALSE(before.startsWith(u"512M "_s)) << before.toStdString();

    // Opened from the runtime's own row.
    auto *row = page.findChild<QWidget *>(u"external-"_s + debian->executablePath);
    ASSERT_NE(row, nullptr);
    row->findChild<QAction *>(u"externalSettings"_s)->trigger();
    auto *sheet = page.findChild<PHPSettingsSheet *>(u"phpSettingsSheet"_s);
    ASSERT_NE(sheet, nullptr);
    auto *save = sheet->findChild<QPushButton *>(u"saveSettings"_s);
    auto *memory = sheet->findChild<QLineEdit *>(u"memory_limit"_s);
    auto *source = sheet->findChild<QComboBox *>(u"memory_limit-source"_s);
    ASSERT_TRUE(test::waitUntil([&] { return !sheet->isBusy() && source->isEnabled(); }, 60s))
        << sheet->message().value_or(u""_s).toStdString();
    EXPECT_FALSE(save->isEnabled()) << "nothing changed yet";
    EXPECT_FALSE(memory->isEnabled()) << "a Default setting shows the global value";
    QTest::keyClick(source, Qt::Key_Down);
    ASSERT_EQ(source->currentText(), u"Custom"_s);
    ASSERT_TRUE(memory->isEnabled());
    EXPECT_TRUE(save->isEnabled()) << "Custom alone is a change";
    memory->selectAll();
    QTest::keyClicks(memory, u"1.5G"_s);
    EXPECT_FALSE(save->isEnabled());
    EXPECT_FALSE(sheet->message().value_or(u""_s).isEmpty());
    memory->selectAll();
    QTest::keyClicks(memory, u"512m"_s);
    ASSERT_TRUE(save->isEnabled()) << sheet->message().value_or(u""_s).toStdString();
    test::saveScreenshot(*sheet, u"runtimes"_s, u"php-settings"_s);
    QTest::mouseClick(save, Qt::LeftButton);
    EXPECT_TRUE(sheet->isBusy());
    ASSERT_TRUE(test::waitUntil([&] { return !sheet->isBusy(); }, 120s));
    ASSERT_FALSE(sheet->message()) << sheet->message()->toStdString();
    ASSERT_TRUE(sheet->backup());
    EXPECT_TRUE(QFileInfo::exists(*sheet->backup()));
    EXPECT_TRUE(sheet->findChild<QLabel *>(u"settingsSaved"_s)->isVisible());
    EXPECT_TRUE(pageOf(shop).startsWith(u"512M "_s)) << pageOf(shop).toStdString();
    EXPECT_EQ(memory->text(), u"512M"_s) << "the sheet shows the file as written";

    // An imported extension starts off; switched on it loads in the site, switched off it is gone.
    sheet->findChild<QTabBar *>(u"configurationTabs"_s)->setCurrentIndex(1);
    FileDialogScript::script();
    FileDialogScript::answerNext(tiny);
    sheet->findChild<QAction *>(u"importExtension"_s)->trigger();
    const auto tinyToggle = [&]() -> QCheckBox * {
        for (QWidget *candidate : sheet->findChildren<QWidget *>()) {
            auto *name = candidate->findChild<QLabel *>(u"extensionName"_s, Qt::FindDirectChildrenOnly);
            if (name && name->text() == u"kivtiny"_s) {
                return candidate->findChild<QCheckBox *>(u"extensionToggle"_s);
            }
        }
        return nullptr;
    };
    ASSERT_TRUE(
        test::waitUntil([&] { return !sheet->isBusy() && tinyToggle() && tinyToggle()->isVisible(); }, 120s))
        << sheet->message().value_or(u""_s).toStdString();
    EXPECT_FALSE(tinyToggle()->isChecked());
    // The switch is in the middle of the list: the change keeps the list where it was and the
    // same switch in hand.
    auto *list = sheet->findChild<QScrollArea *>(u"extensionList"_s);
    list->ensureWidgetVisible(tinyToggle());
    const int scrolled = list->verticalScrollBar()->value();
    const QPointer<QCheckBox> flipped = tinyToggle();
    QTest::mouseClick(tinyToggle(), Qt::LeftButton);
    ASSERT_TRUE(
        test::waitUntil([&] { return !sheet->isBusy() && tinyToggle() && tinyToggle()->isChecked(); }, 120s))
        << sheet->message().value_or(u""_s).toStdString();
    EXPECT_TRUE(pageOf(shop).endsWith(u" tiny"_s)) << pageOf(shop).toStdString();
    EXPECT_EQ(flipped, tinyToggle()) << "the row was kept, not rebuilt";
    EXPECT_EQ(list->verticalScrollBar()->value(), scrolled);
    EXPECT_EQ(sheet->focusWidget(), flipped.data());
    test::saveScreenshot(*sheet, u"runtimes"_s, u"php-extensions"_s);
    QTest::mouseClick(tinyToggle(), Qt::LeftButton);
    ASSERT_TRUE(
        test::waitUntil([&] { return !sheet->isBusy() && tinyToggle() && !tinyToggle()->isChecked(); }, 120s))
        << sheet->message().value_or(u""_s).toStdString();
    EXPECT_TRUE(pageOf(shop).endsWith(u" plain"_s)) << pageOf(shop).toStdString();
}

/// A download that runs until it is cancelled.
QCoro::Task<> downloadUntilCancelled(CancellationToken cancel)
{
    co_await LocalHelperRegistration::cancellableSleep(cancel)(10min);
}

TEST(RuntimesPagePHPDefaults, TheDefaultsSheetSavesEveryValueAndRunningSitesFollow)
{
    test::ModelInHome home;
    home.load();
    const Site shop =
        home.addSite(u"shop"_s, {{u"index.php"_s, "<?php echo ini_get('upload_max_filesize');"}});
    test::awaitWithin(home->siteStart().startSite(shop), 120s);
    ASSERT_TRUE(home.isRunning(shop)) << home->error().value_or(u""_s).toStdString();
    RuntimesPage page(runtimesContextOf(home.model()), RuntimeFamily::php);
    page.show();
    const QString file = PHPGlobalDefaults::path(DataRoot(home.root()));
    ASSERT_FALSE(QFileInfo::exists(file));

    auto *configure = page.findChild<QPushButton *>(u"configurePHPDefaults"_s);
    // Disabled while the page's first catalogue check runs.
    ASSERT_TRUE(test::waitUntil([&] { return configure->isEnabled(); }, 60s));
    QTest::mouseClick(configure, Qt::LeftButton);
    QPointer<PHPGlobalDefaultsSheet> sheet = page.findChild<PHPGlobalDefaultsSheet *>(u"phpDefaultsSheet"_s);
    ASSERT_TRUE(sheet);
    ASSERT_TRUE(test::waitUntil([&] { return sheet->isVisible(); }));
    EXPECT_TRUE(QFileInfo::exists(file)) << "opening the sheet creates the file";
    EXPECT_EQ(sheet->findChild<QLabel *>(u"defaultsSubtitle"_s)->text(),
              u"Recommended defaults. Save to apply them to every PHP version."_s);
    const std::pair<const char *, QString> recommended[] = {{"memory_limit", u"512M"_s},
                                                            {"upload_max_filesize", u"128M"_s},
                                                            {"post_max_size", u"128M"_s},
                                                            {"max_execution_time", u"60"_s}};
    for (const auto &[key, value] : recommended) {
        EXPECT_EQ(sheet->findChild<QLineEdit *>(QString::fromLatin1(key))->text(), value) << key;
    }
    auto *save = sheet->findChild<QPushButton *>(u"saveDefaults"_s);
    EXPECT_TRUE(save->isEnabled()) << "recommended values not yet in the file are a change";
    auto *upload = sheet->findChild<QLineEdit *>(u"upload_max_filesize"_s);
    upload->selectAll();
    QTest::keyClicks(upload, u"-1"_s);
    EXPECT_FALSE(save->isEnabled());
    EXPECT_TRUE(sheet->message().value_or(u""_s).endsWith(u" Only memory limit accepts -1 for unlimited."_s))
        << sheet->message().value_or(u""_s).toStdString();
    upload->selectAll();
    QTest::keyClicks(upload, u"64m"_s);
    ASSERT_TRUE(save->isEnabled());
    test::saveScreenshot(*sheet, u"runtimes"_s, u"php-defaults"_s);

    // While a download is queued the save is refused and the typed values stay.
    const RuntimeRelease queued{RuntimeFamily::node, u"22.4.0"_s, {}, u"v22.4.0"_s};
    ASSERT_TRUE(home->runtimeDownloads().enqueue(queued, [](RuntimeRelease, CancellationToken cancel) {
        return downloadUntilCancelled(std::move(cancel));
    }));
    QTest::mouseClick(save, Qt::LeftButton);
    ASSERT_TRUE(test::waitUntil([&] { return sheet && !sheet->isSaving(); }));
    EXPECT_EQ(sheet->message(), u"Wait for the queued runtime downloads to finish, or cancel them first."_s);
    EXPECT_EQ(upload->text(), u"64m"_s);
    EXPECT_TRUE(sheet->findChild<QPushButton *>(u"reloadDefaults"_s)->isVisible());
    test::awaitWithin(home->runtimeDownloads().cancelAndWait());

    QTest::mouseClick(save, Qt::LeftButton);
    ASSERT_TRUE(test::waitUntil([&] { return !sheet || !sheet->isVisible(); }, 120s))
        << (sheet ? sheet->message().value_or(u""_s).toStdString() : std::string());
    EXPECT_EQ(home->activity().front().text, u"Updated global PHP defaults"_s);
    const std::map<InspectorPHPSetting, QString> written =
        InspectorPHPSettings::globalValues(QString::fromUtf8(test::readFile(file)));
    EXPECT_EQ(written.size(), 4u);
    EXPECT_EQ(written.at(InspectorPHPSetting::uploadMaximum), u"64M"_s);
    EXPECT_EQ(pageOf(shop), u"64M"_s);
}

TEST(RuntimesPageTools, ShowsComposerAndRemovesAnInstalledToolWithoutAsking)
{
    test::ModelInHome home;
    const DataRoot root(home.root());
    const QString folder = PHPDeveloperToolCatalog::directory(PHPDeveloperTool::laravel, root);
    test::writeFile(folder + u"/composer.lock"_s,
                    R"({"packages":[{"name":"laravel/installer","version":"v5.12.0"}],"packages-dev":[]})");
    test::writeFile(PHPDeveloperToolCatalog::executable(PHPDeveloperTool::laravel, root), "<?php", 0755);
    home.load();
    home->developerTools().refresh();
    RuntimesPage page(runtimesContextOf(home.model()), RuntimeFamily::php);
    page.resize(test::firstRunPageSize(home.model()));
    page.show();
    auto *tools = page.findChild<RuntimeTools *>(u"runtimeTools"_s);
    ASSERT_NE(tools, nullptr);
    auto *laravel = tools->findChild<QWidget *>(u"tool-laravel"_s);
    auto *cpx = tools->findChild<QWidget *>(u"tool-cpx"_s);
    EXPECT_EQ(laravel->findChild<QLabel *>(u"toolVersion"_s)->text(), u"5.12.0"_s);
    EXPECT_EQ(laravel->findChild<QPushButton *>(u"toolAction"_s)->text(), u"Check for Updates"_s);
    EXPECT_EQ(laravel->findChild<QPushButton *>(u"toolAction"_s)->accessibleName(),
              u"Check for updates to Laravel Installer"_s);
    EXPECT_TRUE(laravel->findChild<QToolButton *>(u"toolMenu"_s)->isVisible());
    EXPECT_EQ(cpx->findChild<QLabel *>(u"toolVersion"_s)->text(), u"Not installed"_s);
    EXPECT_EQ(cpx->findChild<QPushButton *>(u"toolAction"_s)->text(), u"Install"_s);
    EXPECT_FALSE(cpx->findChild<QToolButton *>(u"toolMenu"_s)->isVisible());

    // Debian's Composer is found and never updated by KIV: the button only checks.
    if (home->runtimes().composerPath()) {
        EXPECT_FALSE(
            tools->findChild<QLabel *>(u"composerDescription"_s)->text().startsWith(u"Not installed"_s));
        EXPECT_EQ(tools->findChild<QPushButton *>(u"composerAction"_s)->text(), u"Check for Updates"_s);
    }
    test::saveScreenshot(page, u"runtimes"_s, u"php-page-tools"_s);

    laravel->findChild<QAction *>(u"uninstallTool"_s)->trigger();
    EXPECT_FALSE(QFileInfo::exists(PHPDeveloperToolCatalog::executable(PHPDeveloperTool::laravel, root)));
    EXPECT_EQ(laravel->findChild<QLabel *>(u"toolVersion"_s)->text(), u"Not installed"_s);
    EXPECT_FALSE(laravel->findChild<QToolButton *>(u"toolMenu"_s)->isVisible());
}

TEST(RuntimesPageTools, ComposersVersionShowsCheckingUntilTheLaunchHasReadIt)
{
    test::ModelInHome home;
    // KIV's own Composer, which answers only once the test lets it.
    const QString hold = home.filePath(u"hold"_s);
    test::writeFile(hold, "");
    test::writeFile(DataRoot(home.root()).bin() + u"/composer"_s,
                    "#!/bin/sh\nwhile [ -e '" + QFile::encodeName(hold) +
                        "' ]; do sleep 0.02; done\necho 'Composer version 2.7.0 2020-01-01 00:00:00'\n",
                    0755);
    home.load();
    RuntimesPage page(runtimesContextOf(home.model()), RuntimeFamily::php);
    page.resize(760, 900);
    page.show();
    auto *description = page.findChild<QLabel *>(u"composerDescription"_s);
    ASSERT_NE(description, nullptr);
    EXPECT_EQ(description->text(), u"Checking…"_s) << "not the wrong “Version unavailable”";

    QFile::remove(hold);
    EXPECT_TRUE(test::waitUntil([&] { return description->text() == u"2.7.0"_s; }, 30s))
        << description->text().toStdString();
}

TEST(RuntimesPageFamilies, NodeAndBunPagesFilterTheirLinesAndBunExplainsItself)
{
    test::ModelInHome home;
    home.load();
    for (const RuntimeFamily family : allRuntimeFamilies) {
        SCOPED_TRACE(rawValue(family).toStdString());
        RuntimesPage page(runtimesContextOf(home.model()), family);
        page.resize(test::firstRunPageSize(home.model()));
        page.show();
        auto *filter = page.findChild<QLineEdit *>(u"versionFilter"_s);
        EXPECT_EQ(filter != nullptr, family != RuntimeFamily::php);
        EXPECT_EQ(page.findChild<QWidget *>(u"bunNote"_s) != nullptr, family == RuntimeFamily::bun);
        EXPECT_EQ(page.findChild<RuntimeTools *>() != nullptr, family == RuntimeFamily::php);
        EXPECT_EQ(page.findChild<QPushButton *>(u"checkForUpdates"_s)->accessibleName(),
                  u"Check for "_s + title(family) + u" updates"_s);
        auto *empty = page.findChild<QLabel *>(u"noVersions"_s);
        if (page.lines().empty()) {
            EXPECT_EQ(empty->text(), u"Check for updates to load available versions."_s);
        }
        if (filter) {
            QTest::keyClicks(filter, u"no-such-line"_s);
            EXPECT_TRUE(page.lines().empty());
            EXPECT_TRUE(empty->isVisible());
            EXPECT_EQ(empty->text(), u"No versions match your filter."_s);
        }
        if (filter) {
            // The pages with their versions have their own pictures; this one shows the filter's state.
            test::saveScreenshot(page, u"runtimes"_s, rawValue(family) + u"-page-no-match"_s);
        }
    }
}

TEST(RuntimesPageFamilies, TheTerminalSectionOpensTheTerminalSetUpSheet)
{
    test::ModelInHome home;
    home.load();
    RuntimesPage page(runtimesContextOf(home.model()), RuntimeFamily::node);
    page.show();
    page.findChild<QToolButton *>(u"terminalSetup"_s)->click();
    auto *setUp = page.findChild<QPushButton *>(u"setUpTerminal"_s);
    ASSERT_NE(setUp, nullptr);
    ASSERT_TRUE(setUp->isVisible());
    setUp->click();
    QTRY_VERIFY(page.findChild<TerminalSetupSheet *>() != nullptr &&
                page.findChild<TerminalSetupSheet *>()->isVisible());
    page.findChild<TerminalSetupSheet *>()->reject();
}

} // namespace
} // namespace kiv
