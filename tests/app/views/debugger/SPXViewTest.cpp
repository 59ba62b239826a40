// The SPX page against real managers, without the real SPX (Debian does not package it): a
// minimal module that Debian's PHP loads and reports as SPX 0.4.22 is imported from the page with
// its web-ui folder, enabled for a real PHP site, and its dashboard served by a KIV PHP runtime
// whose PHP answers the dashboard with a stand-in page; the runtime states of the page; and the
// page's refusals.
#include "app/views/debugger/SPXView.h"

#include <QAction>
#include <QComboBox>
#include <QDesktopServices>
#include <QDir>
#include <QFile>
#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>
#include <QToolButton>
#include <QUrlQuery>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "FakePHPRuntime.h"
#include "FixturePrograms.h"
#include "ModelInHome.h"
#include "WidgetLookup.h"
#include "app/model/AppProfiling.h"
#include "app/shell/AreaContexts.h"
#include "app/support/ErrorLine.h"
#include "app/support/FileDialogs.h"
#include "app/support/StatusBadge.h"
#include "app/support/WebView.h"
#include "app/views/debugger/SPXDashboardWebView.h"
#include "core/foundation/SyncWait.h"
#include "core/packages/php/PHPReleaseCompatibility.h"
#include "core/profiling/InspectorSPX.h"
#include "core/runtimes/RuntimeManager.h"
#include "core/sites/SiteManager.h"
#include "support/EventWait.h"
#include "support/TestEnvironment.h"

namespace kiv {
namespace {

using namespace Qt::StringLiterals;
using namespace std::chrono_literals;

/// Catches what the page hands to the desktop: addresses for the browser, folders for the file
/// manager.
class DesktopStandIn final : public QObject
{
    Q_OBJECT
public:
    DesktopStandIn()
    {
        QDesktopServices::setUrlHandler(u"http"_s, this, "open");
        QDesktopServices::setUrlHandler(u"file"_s, this, "open");
    }
    ~DesktopStandIn() override
    {
        QDesktopServices::unsetUrlHandler(u"http"_s);
        QDesktopServices::unsetUrlHandler(u"file"_s);
    }
    std::vector<QUrl> opened;
public Q_SLOTS:
    void open(const QUrl &url) { opened.push_back(url); }
};

QString text(QWidget &root, const QString &name)
{
    const QLabel *label = test::find<QLabel>(root, name);
    return label != nullptr ? label->text() : QString();
}

void choose(QComboBox *picker, int index)
{
    ASSERT_GE(index, 0);
    picker->setCurrentIndex(index);
    Q_EMIT picker->activated(index);
}

/// The minimal SPX module that Debian's PHP loads.
QString fixtureSPX()
{
    return QString::fromUtf8(test::fixturePHPExtensionFolder) + u"/spx.so"_s;
}

/// A KIV PHP runtime made from Debian's PHP whose built-in server answers the dashboard address
/// (the site's key and SPX_UI_URI, from loopback) with a stand-in of SPX's control panel, and
/// hands every other request to KIV's own dashboard router.
test::FakePHPRuntime dashboardRuntime(const QString &root, const QString &version)
{
    const test::FakePHPRuntime runtime =
        test::FakePHPRuntime::make(root + u"/runtimes/php/"_s + version, version);
    // KIV's own downloads keep PHP-FPM beside PHP, where the runtime changes look for it.
    EXPECT_TRUE(QFile::copy(runtime.folder + u"/sbin/php-fpm"_s, runtime.folder + u"/bin/php-fpm"_s));
    const QString router = runtime.folder + u"/spx-standin-router.php"_s;
    test::writeFile(
        router,
        "<?php\n"
        "if (($_GET['SPX_KEY'] ?? '') === getenv('KIV_TEST_SPX_KEY') && isset($_GET['SPX_UI_URI'])\n"
        "    && $_SERVER['REMOTE_ADDR'] === '127.0.0.1') {\n"
        "    echo '<html><head><title>SPX Control Panel</title></head><body><h1>SPX</h1></body></html>';\n"
        "    return;\n"
        "}\n"
        "require getenv('KIV_TEST_ROUTER');\n");
    test::writeFile(runtime.php(),
                    "#!/bin/bash\n"
                    "serving=0\n"
                    "for argument in \"$@\"; do\n"
                    "  case \"$argument\" in\n"
                    "    'echo PHP_VERSION;') printf '" +
                        version.toUtf8() +
                        "'; exit 0 ;;\n"
                        "    --version) printf 'PHP " +
                        version.toUtf8() +
                        " (cli) (built: test)\\n'; exit 0 ;;\n"
                        "    -S) serving=1 ;;\n"
                        "    *phpversion*) [ -e '" +
                        runtime.folder.toUtf8() +
                        "/slow' ] && exec sleep 60 ;;\n"
                        "    spx.http_key=*) export KIV_TEST_SPX_KEY=\"${argument#spx.http_key=}\" ;;\n"
                        "  esac\n"
                        "done\n"
                        "if [ $serving = 1 ]; then\n"
                        "  arguments=(\"$@\")\n"
                        "  last=$(( ${#arguments[@]} - 1 ))\n"
                        "  export KIV_TEST_ROUTER=\"${arguments[$last]}\"\n"
                        "  arguments[$last]='" +
                        router.toUtf8() +
                        "'\n"
                        "  exec /usr/bin/php8.2 \"${arguments[@]}\"\n"
                        "fi\n"
                        "exec /usr/bin/php8.2 \"$@\"\n",
                    0755);
    return runtime;
}

int runtimeIndex(QComboBox *picker, const QString &label)
{
    return picker->findText(label);
}

TEST(SPXPage, ImportsEnablesCapturesAndShowsTheDashboardOfASite)
{
    test::ModelInHome home;
    dashboardRuntime(home.root(), u"8.2.30"_s);
    home.load();
    DesktopStandIn desktop;
    const Site shop =
        home.addSite(u"shop"_s, {{u"index.php"_s, "<?php echo extension_loaded('spx') ? 'spx' : 'plain';"}});
    SPXView page(debuggerContextOf(home.model()));
    // Within the screen: the dashboard's picture is taken from it.
    page.resize(1000, 900);
    page.show();
    auto *runtimePicker = test::find<QComboBox>(page, u"spxRuntime"_s);
    choose(runtimePicker, runtimeIndex(runtimePicker, u"PHP 8.2.30 · KIV"_s));
    ASSERT_EQ(page.runtime()->version, u"8.2.30"_s);
    EXPECT_EQ(text(page, u"spxInstallStatus"_s), u"Not installed"_s);
    auto *install = test::find<QPushButton>(page, u"installSPX"_s);
    EXPECT_EQ(install->text(), u"Install SPX"_s);
    EXPECT_TRUE(install->isEnabled()) << "a supported KIV download installs in one click";
    EXPECT_EQ(text(page, u"spxSourceNote"_s),
              u"Prebuilt downloads are ready to use. No developer tools are needed."_s);
    auto *toggle = test::find<QPushButton>(page, u"spxToggle"_s);
    EXPECT_EQ(toggle->text(), u"Enable SPX"_s);
    EXPECT_FALSE(toggle->isEnabled()) << "nothing to load yet";
    EXPECT_FALSE(test::find<QPushButton>(page, u"spxOpenDashboard"_s)->isEnabled());
    EXPECT_FALSE(test::find<QPushButton>(page, u"spxCapture"_s)->isEnabled());
    EXPECT_FALSE(test::find<QPushButton>(page, u"spxCloseDashboard"_s)->isVisible());

    // Import Extension… asks for the module, then its web-ui folder, and the manager proves that
    // the runtime loads it before it is installed.
    QTemporaryDir chosen;
    test::writeFile(chosen.filePath(u"web-ui/index.html"_s), "<title>SPX</title>");
    FileDialogScript::script();
    FileDialogScript::takeRequests();
    FileDialogScript::answerNext(fixtureSPX());
    FileDialogScript::answerNext(chosen.filePath(u"web-ui"_s));
    page.findChild<QAction *>(u"importSPX"_s)->trigger();
    ASSERT_TRUE(test::waitUntil([&] { return toggle->isEnabled(); }, 60s))
        << page.error().value_or(u""_s).toStdString() << " "
        << home->profiling().spx().error().value_or(u""_s).toStdString();
    const std::vector<FileRequest> asked = FileDialogScript::takeRequests();
    ASSERT_EQ(asked.size(), 2u);
    EXPECT_EQ(asked[0].message, u"Choose an SPX extension built for PHP 8.2.30."_s);
    EXPECT_EQ(asked[0].kind, FileRequest::Kind::openFile);
    EXPECT_EQ(asked[1].message, u"Choose the matching SPX web-ui folder."_s);
    EXPECT_EQ(asked[1].kind, FileRequest::Kind::folder);
    const QString installed = *home->profiling().spx().installedExtension(*page.runtime());
    EXPECT_EQ(text(page, u"spxInstallStatus"_s), u"Installed · 0.4.22"_s);
    EXPECT_EQ(install->text(), u"Reinstall SPX"_s);
    EXPECT_TRUE(page.findChild<QAction *>(u"removeSPX"_s)->isVisible());
    EXPECT_EQ(home->activity().front().text, u"Updated PHP 8.2.30 configuration"_s);

    // Enabling pins the site to the runtime whose extension it loads and starts it with SPX.
    QTest::mouseClick(toggle, Qt::LeftButton);
    ASSERT_TRUE(test::waitUntil([&] { return !page.isUpdating() && home.isRunning(shop); }, 120s))
        << page.error().value_or(u""_s).toStdString();
    const Site enabled = home.stored(shop.id);
    EXPECT_TRUE(enabled.spxEnabled);
    EXPECT_EQ(enabled.spxExtensionPath, installed);
    EXPECT_EQ(enabled.phpVersion, u"8.2.30"_s);
    EXPECT_EQ(test::find<StatusBadge>(page, u"spxBadge"_s)->label(), u"SPX enabled"_s);
    EXPECT_EQ(toggle->text(), u"Disable SPX"_s);
    EXPECT_TRUE(test::find<QWidget>(page, u"spxInUse"_s)->isVisible());
    EXPECT_FALSE(install->isEnabled()) << "the extension is in use";
    EXPECT_FALSE(page.findChild<QAction *>(u"importSPX"_s)->isEnabled());
    EXPECT_FALSE(page.findChild<QAction *>(u"removeSPX"_s)->isEnabled());

    auto *capture = test::find<QPushButton>(page, u"spxCapture"_s);
    ASSERT_TRUE(test::waitUntil([&] { return capture->isEnabled(); }));
    QTest::mouseClick(capture, Qt::LeftButton);
    ASSERT_EQ(desktop.opened.size(), 1u);
    const QUrl link = desktop.opened.back();
    EXPECT_EQ(link.host(), u"127.0.0.1"_s);
    EXPECT_EQ(link.port(), shop.port);
    EXPECT_EQ(QUrlQuery(link).queryItemValue(u"SPX_ENABLED"_s), u"1"_s);
    EXPECT_TRUE(QRegularExpression(u"^[a-f0-9]{64}$"_s)
                    .match(QUrlQuery(link).queryItemValue(u"SPX_KEY"_s))
                    .hasMatch());

    QTest::mouseClick(test::find<QPushButton>(page, u"spxShowCaptures"_s), Qt::LeftButton);
    ASSERT_EQ(desktop.opened.size(), 2u);
    EXPECT_EQ(desktop.opened.back(),
              QUrl::fromLocalFile(InspectorSPX::dataDirectory(home->sites().root(), shop.id)));

    // The dashboard is shown in the page, confined to its own loopback origin, until closed.
    QTest::mouseClick(test::find<QPushButton>(page, u"spxOpenDashboard"_s), Qt::LeftButton);
    ASSERT_TRUE(test::waitUntil([&] { return page.dashboard() != nullptr; }, 60s))
        << page.error().value_or(u""_s).toStdString();
    EXPECT_EQ(page.dashboard()->url(), home->profiling().spx().dashboardURL());
    EXPECT_TRUE(test::find<QWidget>(page, u"spxReportExplorer"_s)->isVisible());
    EXPECT_EQ(
        text(page, u"spxDashboardNotice"_s),
        u"SPX is an independent open-source profiler. This embedded dashboard can navigate only its local server."_s);
    ASSERT_TRUE(
        test::waitUntil([&] { return page.dashboard()->view()->title() == u"SPX Control Panel"_s; }, 60s));
    test::saveScreenScreenshot(page, u"debugger"_s, u"spx-page"_s, page.dashboard()->view()->widget());

    // Another site's dashboard replaces this one, in a view of its own. Choosing the site lets
    // the runtime follow it, so the SPX runtime is picked again.
    const Site blog = home.addSite(u"blog"_s, {{u"index.php"_s, "<?php echo 'blog';"}});
    auto *sitePicker = test::find<QComboBox>(page, u"spxSite"_s);
    choose(sitePicker, sitePicker->findText(u"blog"_s));
    EXPECT_NE(page.runtime()->version, u"8.2.30"_s);
    choose(runtimePicker, runtimeIndex(runtimePicker, u"PHP 8.2.30 · KIV"_s));
    const QPointer<SPXDashboardWebView> first = page.dashboard();
    const QUrl firstAddress = first->url();
    QTest::mouseClick(test::find<QPushButton>(page, u"spxOpenDashboard"_s), Qt::LeftButton);
    ASSERT_TRUE(
        test::waitUntil([&] { return page.dashboard() != nullptr && page.dashboard() != first; }, 60s))
        << page.error().value_or(u""_s).toStdString();
    EXPECT_TRUE(first.isNull()) << "the previous dashboard's view is gone";
    EXPECT_EQ(home->profiling().spx().dashboardSiteID(), blog.id);
    EXPECT_NE(QUrlQuery(page.dashboard()->url()).queryItemValue(u"SPX_KEY"_s),
              QUrlQuery(firstAddress).queryItemValue(u"SPX_KEY"_s));
    choose(sitePicker, sitePicker->findText(u"shop"_s));
    choose(runtimePicker, runtimeIndex(runtimePicker, u"PHP 8.2.30 · KIV"_s));
    auto *close = test::find<QPushButton>(page, u"spxCloseDashboard"_s);
    ASSERT_TRUE(close->isVisible());
    QTest::mouseClick(close, Qt::LeftButton);
    EXPECT_EQ(page.dashboard(), nullptr);
    EXPECT_FALSE(test::find<QWidget>(page, u"spxReportExplorer"_s)->isVisible());
    EXPECT_EQ(home->profiling().spx().dashboardURL(), std::nullopt);

    QTest::mouseClick(toggle, Qt::LeftButton);
    ASSERT_TRUE(test::waitUntil([&] { return !page.isUpdating() && !home.stored(shop.id).spxEnabled; }, 120s))
        << page.error().value_or(u""_s).toStdString();
    EXPECT_TRUE(home.isRunning(shop)) << "a running site restarts without SPX";
    EXPECT_EQ(home.stored(shop.id).spxExtensionPath, installed) << "kept for the next time";
    EXPECT_EQ(page.error(), std::nullopt);
}

TEST(SPXPage, LeavingThePageCancelsItsImportWithoutAFailure)
{
    test::ModelInHome home;
    const test::FakePHPRuntime runtime = dashboardRuntime(home.root(), u"8.2.31"_s);
    // The runtime's check of the module now hangs until it is stopped.
    test::writeFile(runtime.folder + u"/slow"_s, "");
    home.load();
    SPXView page(debuggerContextOf(home.model()));
    page.show();
    auto *picker = test::find<QComboBox>(page, u"spxRuntime"_s);
    choose(picker, runtimeIndex(picker, u"PHP 8.2.31 · KIV"_s));
    QTemporaryDir chosen;
    test::writeFile(chosen.filePath(u"web-ui/index.html"_s), "<title>SPX</title>");
    FileDialogScript::script();
    FileDialogScript::answerNext(fixtureSPX());
    FileDialogScript::answerNext(chosen.filePath(u"web-ui"_s));
    page.findChild<QAction *>(u"importSPX"_s)->trigger();
    ASSERT_TRUE(test::waitUntil([&] { return page.isInstalling(); }));
    EXPECT_FALSE(picker->isEnabled());
    EXPECT_FALSE(test::find<QToolButton>(page, u"manageSPX"_s)->isEnabled())
        << "no second import while this one runs";
    EXPECT_TRUE(test::find<QWidget>(page, u"spxProgress"_s)->isVisible());

    page.hide();
    ASSERT_TRUE(test::waitUntil([&] { return !page.isInstalling(); }, 20s));
    EXPECT_EQ(page.error(), std::nullopt) << "a cancellation is never shown";
    EXPECT_EQ(home->profiling().spx().progress(), u"Installation cancelled."_s);
    EXPECT_EQ(home->profiling().spx().installedExtension(
                  *home->runtimes().resolve(RuntimeFamily::php, u"8.2.31"_s)),
              std::nullopt);
}

TEST(SPXPage, ShowsWhatEachRuntimeAllows)
{
    test::ModelInHome home;
    test::FakePHPRuntime::make(home.root() + u"/runtimes/php/8.6.1"_s, u"8.6.1"_s);
    test::FakePHPRuntime::make(home.root() + u"/runtimes/php/8.2.20"_s, u"8.2.20"_s);
    // KIV's package of Debian's PHP, whose profile says it has no SPX.
    const QString debianBuild = home.root() + u"/runtimes/php/8.2.21"_s;
    test::FakePHPRuntime::make(debianBuild, u"8.2.21"_s);
    const nlohmann::json debianProfile =
        PHPReleaseCompatibility::profile(u"8.2.21"_s, PHPReleaseCompatibility::Build::debian);
    test::writeFile(debianBuild + u'/' + PHPReleaseCompatibility::profileFilePath,
                    QByteArray::fromStdString(debianProfile.dump()));
    home.load();
    home.addSite(u"docs"_s, {{u"index.html"_s, "docs"}});
    SPXView page(debuggerContextOf(home.model()));
    page.resize(1000, 900);
    page.show();
    EXPECT_TRUE(test::find<QWidget>(page, u"spxNoSite"_s)->isVisible()) << "a static site is no SPX site";
    EXPECT_FALSE(test::find<QWidget>(page, u"spxSite"_s)->isVisible());
    ASSERT_TRUE(page.runtime().has_value()) << "the default PHP stands in for the missing site";
    EXPECT_EQ(page.runtime()->id(), home->runtimes().defaultInstallation(RuntimeFamily::php)->id());

    auto *picker = test::find<QComboBox>(page, u"spxRuntime"_s);
    int external = -1;
    for (int index = 0; index < picker->count(); ++index) {
        if (picker->itemText(index).startsWith(u"PHP 8.2."_s) &&
            !picker->itemText(index).endsWith(u" · KIV"_s)) {
            external = index;
        }
    }
    const QString externalNote =
        u"Choose a KIV PHP download for one-click installation, or import an extension for this external runtime."_s;
    const QString supportedNote =
        u"Downloaded ready to use for the selected PHP. SPX remains off until enabled for a "
        "site. Linux supports time, memory, process RSS and I/O metrics."_s;
    struct Case
    {
        const char *label;
        int index;
        QString status;
        bool installable;
        QString supportNote;
        QString sourceNote;
    };
    const Case cases[] = {
        {"a KIV download of a supported line", runtimeIndex(picker, u"PHP 8.2.20 · KIV"_s),
         u"Not installed"_s, true, supportedNote,
         u"Prebuilt downloads are ready to use. No developer tools are needed."_s},
        {"a line SPX does not support", runtimeIndex(picker, u"PHP 8.6.1 · KIV"_s),
         u"Unavailable for PHP 8.6.1"_s, false,
         u"SPX does not yet support PHP 8.6.1. Choose PHP 8.2–8.5 to use the SPX profiler. Xdebug profiling "
         u"remains "
         "available for PHP 8.6."_s,
         u""_s},
        {"KIV's package of Debian's PHP", runtimeIndex(picker, u"PHP 8.2.21 · KIV"_s),
         u"Unavailable for PHP 8.2.21"_s, false,
         u"This PHP 8.2.21 is built from Debian's packages, which have no SPX. Xdebug profiling remains "
         u"available for it."_s,
         u""_s},
        {"Debian's own PHP", external, u"Not installed"_s, false, supportedNote, externalNote},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        choose(picker, c.index);
        EXPECT_EQ(text(page, u"spxInstallStatus"_s), c.status);
        EXPECT_EQ(test::find<QPushButton>(page, u"installSPX"_s)->isEnabled(), c.installable);
        EXPECT_EQ(text(page, u"spxSupportNote"_s), c.supportNote);
        EXPECT_EQ(text(page, u"spxSourceNote"_s), c.sourceNote);
        EXPECT_EQ(test::find<QWidget>(page, u"spxSourceNote"_s)->isVisible(), !c.sourceNote.isEmpty());
        EXPECT_TRUE(page.findChild<QAction *>(u"importSPX"_s)->isEnabled()) << "an import is always offered";
        EXPECT_FALSE(page.findChild<QAction *>(u"removeSPX"_s)->isVisible());
    }
    test::saveScreenshot(page, u"debugger"_s, u"spx-page-unsupported"_s);
}

TEST(SPXPage, RefusesSPXBesideXdebugAndShowsAFailedReleaseCheck)
{
    test::ModelInHome home;
    home.load();
    const Site shop = home.addSite(u"shop"_s, {{u"index.php"_s, "<?php echo 'shop';"}});
    Site debugged = home.stored(shop.id);
    debugged.debugEnabled = true;
    syncWait(home->sites().updateInBackground(debugged));
    // An installed copy as the manager keeps it, so that only the Xdebug switch stands in the way.
    const std::optional<RuntimeInstallation> resolved =
        home->runtimes().resolve(RuntimeFamily::php, shop.phpVersion, shop.path);
    ASSERT_TRUE(resolved.has_value());
    const RuntimeInstallation runtime = *resolved;
    const QString extension = home->profiling().spx().extensionURL(runtime);
    ASSERT_TRUE(QDir().mkpath(QFileInfo(extension).path() + u"/web-ui"_s));
    ASSERT_TRUE(QFile::copy(fixtureSPX(), extension));
    test::writeFile(QFileInfo(extension).path() + u"/web-ui/index.html"_s, "<title>SPX</title>");
    SPXView page(debuggerContextOf(home.model()));
    page.resize(1000, 900);
    page.show();
    ASSERT_EQ(page.runtime()->id(), runtime.id());

    EXPECT_TRUE(test::find<QWidget>(page, u"spxXdebugHint"_s)->isVisible());
    auto *toggle = test::find<QPushButton>(page, u"spxToggle"_s);
    ASSERT_TRUE(test::waitUntil([&] { return toggle->isEnabled(); }))
        << "the hint does not disable the button";
    QTest::mouseClick(toggle, Qt::LeftButton);
    ASSERT_TRUE(test::waitUntil([&] { return page.error().has_value() && !page.isUpdating(); }));
    EXPECT_EQ(page.error(), u"Turn off Xdebug before enabling SPX."_s);
    EXPECT_EQ(test::find<ErrorLine>(page, u"spxError"_s)->message(),
              u"Turn off Xdebug before enabling SPX."_s);
    EXPECT_EQ(home.stored(shop.id), debugged) << "the record is left as it was";
    EXPECT_FALSE(home.isRunning(shop));

    // This build's test model has no release feed, so the check cannot read one.
    page.findChild<QAction *>(u"checkSPXUpdates"_s)->trigger();
    ASSERT_TRUE(test::waitUntil(
        [&] { return page.error() == u"SPX’s upstream release information could not be read."_s; }));
    EXPECT_FALSE(test::find<QWidget>(page, u"spxLatest"_s)->isVisible());
    EXPECT_TRUE(page.findChild<QAction *>(u"checkSPXUpdates"_s)->isEnabled()) << "the check has ended";
}

} // namespace
} // namespace kiv

#include "SPXViewTest.moc"
