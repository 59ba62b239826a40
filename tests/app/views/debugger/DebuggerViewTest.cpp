// The debugger page against a real PHP site on Debian's php-fpm with Debian's Xdebug: profiling
// switched on from the page, a profiled request seen by the follow loop and opened in the
// explorer, whose table and flame graph are checked; a large capture read while the event loop
// keeps turning; the page's refusals; and the tool picker of a real main window.
#include "app/views/debugger/DebuggerView.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <mutex>
#include <thread>
#include <vector>

#include <QAction>
#include <QCheckBox>
#include <QClipboard>
#include <QComboBox>
#include <QDesktopServices>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QGuiApplication>
#include <QLabel>
#include <QListView>
#include <QPushButton>
#include <QSignalSpy>
#include <QTableView>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <QToolButton>
#include <QUrlQuery>

#include <gtest/gtest.h>

#include "FakePHPRuntime.h"
#include "FixturePrograms.h"
#include "LargeCallgrindCapture.h"
#include "ModelInHome.h"
#include "WidgetLookup.h"
#include "app/model/AppProfiling.h"
#include "app/model/AppSiteStart.h"
#include "app/model/BackgroundTask.h"
#include "app/shell/AreaContexts.h"
#include "app/shell/DestinationListModel.h"
#include "app/shell/MainWindow.h"
#include "app/support/BusyLine.h"
#include "app/support/ElidedLabel.h"
#include "app/support/ErrorLine.h"
#include "app/support/FileDialogs.h"
#include "app/support/PhpTargetPicker.h"
#include "app/support/StatusBadge.h"
#include "app/views/debugger/DebuggerCapturesCard.h"
#include "app/views/debugger/DebuggerPageTargets.h"
#include "app/views/debugger/DebuggerTargets.h"
#include "app/views/debugger/DebuggerWorkspaceView.h"
#include "app/views/debugger/XdebugConfigurationGroup.h"
#include "app/views/profiles/FlameGraph.h"
#include "app/views/profiles/InspectorProfileExplorer.h"
#include "app/views/profiles/ProfileFunctionModel.h"
#include "core/foundation/KIVIdentity.h"
#include "core/foundation/SyncWait.h"
#include "core/profiling/InspectorProfiler.h"
#include "core/profiling/InspectorXdebug.h"
#include "core/runtimes/RuntimeManager.h"
#include "core/sites/SiteManager.h"
#include "package-kit/LoopbackPackageOrigin.h"
#include "package-kit/TestSigningKey.h"
#include "platform/defaults/UserDefaults.h"
#include "support/EventWait.h"
#include "support/LoopbackHttp.h"
#include "support/TestEnvironment.h"

namespace kiv {
namespace {

using namespace Qt::StringLiterals;
using namespace std::chrono_literals;

/// Catches what the page hands to the desktop's browser.
class BrowserStandIn final : public QObject
{
    Q_OBJECT
public:
    explicit BrowserStandIn(QString scheme = u"http"_s)
        : m_scheme(std::move(scheme))
    {
        QDesktopServices::setUrlHandler(m_scheme, this, "open");
    }
    ~BrowserStandIn() override { QDesktopServices::unsetUrlHandler(m_scheme); }
    std::vector<QUrl> opened;
public Q_SLOTS:
    void open(const QUrl &url) { opened.push_back(url); }

private:
    QString m_scheme;
};

/// An IDE's debug listener on Xdebug's port, on a thread of its own because Xdebug holds the
/// request until the listener answers: takes one connection, keeps its init packet, then closes.
class DebugClientStandIn
{
public:
    explicit DebugClientStandIn(int port)
    {
        m_socket = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const int reuse = 1;
        ::setsockopt(m_socket, SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof reuse);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(static_cast<uint16_t>(port));
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        m_listening = ::bind(m_socket, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0 &&
                      ::listen(m_socket, 8) == 0;
        if (m_listening) {
            m_thread = std::thread([this] { serve(); });
        }
    }
    ~DebugClientStandIn()
    {
        ::shutdown(m_socket, SHUT_RDWR);
        if (m_thread.joinable()) {
            m_thread.join();
        }
        ::close(m_socket);
    }
    bool isListening() const { return m_listening; }
    /// Every init received so far, in order. The IDE port is the machine's: a debugged request of
    /// another program may call it too, so each connection is read and closed, never left waiting.
    std::vector<QByteArray> inits() const
    {
        const std::lock_guard lock(m_mutex);
        return m_inits;
    }

private:
    void serve()
    {
        for (;;) {
            const int client = ::accept4(m_socket, nullptr, nullptr, SOCK_CLOEXEC);
            if (client < 0) {
                return;
            }
            // A caller that sends nothing is let go, so it cannot hold up the next one.
            const timeval patience{10, 0};
            ::setsockopt(client, SOL_SOCKET, SO_RCVTIMEO, &patience, sizeof patience);
            QByteArray received;
            char buffer[4096];
            while (!received.contains("</init>")) {
                const ssize_t read = ::read(client, buffer, sizeof buffer);
                if (read <= 0) {
                    break;
                }
                received.append(buffer, read);
            }
            ::close(client);
            const std::lock_guard lock(m_mutex);
            m_inits.push_back(received);
        }
    }

    int m_socket = -1;
    bool m_listening = false;
    mutable std::mutex m_mutex;
    std::vector<QByteArray> m_inits;
    std::thread m_thread;
};

const QByteArray hotScript =
    "<?php\n"
    "function crunchNumbers($n) { $s = 0; for ($i = 0; $i < $n; $i++) { $s += sqrt($i); }"
    " return $s; }\n"
    "function render($v) { return number_format($v, 2); }\n"
    "echo render(crunchNumbers(300000));\n";

QString topUserFunction(const InspectorProfileExplorer &explorer)
{
    const auto *table = explorer.findChild<QTableView *>(u"profileFunctions"_s);
    const auto *rows = static_cast<const ProfileFunctionModel *>(table->model());
    for (const InspectorProfileFunction &function : rows->rows()) {
        // The entry point and the front controller's require of the script enclose everything;
        // the first function below them is the hot one.
        const bool enclosing = function.name == u"{main}"_s || function.name.startsWith(u"require"_s) ||
                               function.name.startsWith(u"include"_s);
        if (!enclosing) {
            return function.name;
        }
    }
    return {};
}

TEST(DebuggerPage, ProfilingFromThePageCapturesARequestThatTheExplorerOpens)
{
    test::ModelInHome home;
    home.load();
    BrowserStandIn browser;
    const Site shop = home.addSite(u"shop"_s, {{u"index.php"_s, hotScript}});
    DebuggerView page(debuggerContextOf(home.model()));
    page.resize(1000, 1400);
    page.show();
    const std::optional<RuntimeInstallation> runtime = page.runtime();
    ASSERT_TRUE(runtime.has_value());
    auto *toggle = test::find<QPushButton>(page, u"profileToggle"_s);
    EXPECT_FALSE(toggle->isEnabled()) << "no Xdebug for this runtime yet";
    test::awaitWithin(page.xdebug().importExtension(
        QString::fromUtf8(test::debianPHPExtensionFolder) + u"/xdebug.so"_s, *runtime));
    ASSERT_TRUE(test::waitUntil([&] { return toggle->isEnabled(); }));
    EXPECT_EQ(toggle->text(), u"Enable Profiling"_s);

    QTest::mouseClick(toggle, Qt::LeftButton);
    ASSERT_TRUE(test::waitUntil([&] { return home.isRunning(shop) && !page.isUpdatingSite(); }, 120s))
        << page.error().value_or(u""_s).toStdString();
    EXPECT_TRUE(home.stored(shop.id).profileEnabled);
    EXPECT_EQ(test::find<StatusBadge>(page, u"profileBadge"_s)->label(), u"Profiling enabled"_s);
    EXPECT_EQ(toggle->text(), u"Disable Profiling"_s);
    EXPECT_TRUE(test::find<QWidget>(page, u"watchingCaptures"_s)->isVisible());

    auto *request = test::find<QPushButton>(page, u"profileRequest"_s);
    ASSERT_TRUE(test::waitUntil([&] { return request->isEnabled(); }));
    QTest::mouseClick(request, Qt::LeftButton);
    ASSERT_EQ(browser.opened.size(), 1u);
    const QUrl opened = browser.opened.front();
    EXPECT_EQ(QUrlQuery(opened).query(), u"XDEBUG_TRIGGER=1"_s);
    EXPECT_EQ(opened.port(), shop.port);
    const auto answer = test::httpRequest(static_cast<quint16>(shop.port), ("/?" + opened.query()).toUtf8());
    EXPECT_EQ(answer.body, QByteArray("109,544,237.43")) << answer.body.toStdString();

    DebuggerCapturesCard *captures = page.captures();
    ASSERT_TRUE(test::waitUntil(
        [&] { return captures->explorer() != nullptr && captures->explorer()->isReady(); }, 30s))
        << page.error().value_or(u""_s).toStdString();
    ASSERT_EQ(captures->profiles().size(), 1u);
    EXPECT_EQ(captures->profilesDirectory(), home->sites().profileDirectory(shop));
    InspectorProfileExplorer *explorer = captures->explorer();
    ASSERT_TRUE(test::waitUntil([&] { return !topUserFunction(*explorer).isEmpty(); }));
    EXPECT_EQ(topUserFunction(*explorer), u"crunchNumbers"_s);
    test::saveScreenshot(page, u"debugger"_s, u"debugger-profiling"_s);

    test::find<QComboBox>(*explorer, u"profileAnalysis"_s)->setCurrentText(u"Flame Graph"_s);
    FlameGraph *graph = explorer->flameGraph();
    ASSERT_TRUE(test::waitUntil([&] { return !graph->boxes().empty(); }));
    const double width = graph->width();
    std::map<QString, QRectF> bounds;
    for (const FlameGraph::Box &box : graph->boxes()) {
        bounds.emplace(box.frame.id, box.bounds);
        EXPECT_GE(box.bounds.width(), 1.0);
    }
    double rootStart = width;
    double rootEnd = 0;
    for (const FlameGraph::Box &box : graph->boxes()) {
        SCOPED_TRACE(box.frame.id.toStdString());
        EXPECT_EQ(box.bounds.top(), box.frame.depth * FlameGraph::rowHeight);
        if (box.frame.depth == 0) {
            rootStart = std::min(rootStart, box.bounds.left());
            rootEnd = std::max(rootEnd, box.bounds.right());
            continue;
        }
        const QRectF &parent = bounds.at(box.frame.id.section(u'/', 0, -2));
        EXPECT_GE(box.bounds.left(), parent.left() - 1e-9);
        EXPECT_LE(box.bounds.right(), parent.right() + 1e-9);
        EXPECT_EQ(parent.top() + FlameGraph::rowHeight, box.bounds.top());
    }
    EXPECT_EQ(rootStart, 0.0);
    EXPECT_DOUBLE_EQ(rootEnd, width - 1) << "the roots span the width, one point kept for the gap";
    test::saveScreenshot(*explorer, u"debugger"_s, u"explorer-flame-graph"_s);
    test::find<QComboBox>(*explorer, u"profileAnalysis"_s)->setCurrentText(u"Call Graph"_s);
    test::saveScreenshot(*explorer, u"debugger"_s, u"explorer-call-graph"_s);
    test::find<QComboBox>(*explorer, u"profileAnalysis"_s)->setCurrentText(u"Functions"_s);
    test::saveScreenshot(*explorer, u"debugger"_s, u"explorer-functions"_s);
}

TEST(DebuggerPage, DebianXdebugImportedFromThePageDebugsARequestToTheListener)
{
    DebugClientStandIn listener(DebuggerView::idePort);
    if (!listener.isListening()) {
        GTEST_SKIP() << "port 9003 is held by another program";
    }
    test::ModelInHome home;
    home.load();
    BrowserStandIn browser;
    const Site shop = home.addSite(u"shop"_s, {{u"index.php"_s, "<?php echo 'debugged';"}});
    DebuggerView page(debuggerContextOf(home.model()));
    page.resize(1000, 1400);
    page.show();
    auto *debug = test::find<QPushButton>(page, u"debugToggle"_s);
    EXPECT_FALSE(debug->isEnabled());
    EXPECT_EQ(test::find<QPushButton>(page, u"installXdebug"_s)->text(), u"Install Xdebug"_s);
    EXPECT_FALSE(test::find<QPushButton>(page, u"installXdebug"_s)->isEnabled())
        << "Debian's PHP is external";

    FileDialogScript::script();
    FileDialogScript::answerNext(QString::fromUtf8(test::debianPHPExtensionFolder) + u"/xdebug.so"_s);
    page.findChild<QAction *>(u"importXdebug"_s)->trigger();
    ASSERT_TRUE(test::waitUntil([&] { return debug->isEnabled(); }, 60s))
        << page.error().value_or(u""_s).toStdString();
    EXPECT_EQ(FileDialogScript::takeRequests().front().prompt, u"Choose Extension"_s);
    const QString imported = *page.xdebug().installedExtension(*page.runtime());
    EXPECT_TRUE(imported.startsWith(home.root() + u"/debug/extensions/"_s)) << imported.toStdString();
    EXPECT_EQ(test::find<QLabel>(page, u"xdebugExtension"_s)->text(), imported);
    EXPECT_TRUE(test::find<QLabel>(page, u"xdebugInstalled"_s)->isVisible());
    EXPECT_TRUE(page.findChild<QAction *>(u"removeXdebug"_s)->isVisible());
    EXPECT_EQ(page.extensionURL(), imported) << "the runtime's own copy, not the chosen file";
    EXPECT_EQ(test::find<QLabel>(page, u"xdebugExtensionName"_s)->text(), QFileInfo(imported).fileName());
    EXPECT_TRUE(test::find<QPushButton>(page, u"clearXdebugExtension"_s)->isVisible());

    // The fragment for the IDE names the imported copy and the listener's port; it is saved whole,
    // and a folder that is not there gives the file system's sentence.
    QTest::mouseClick(test::find<QToolButton>(page, u"xdebugConfigurationToggle"_s), Qt::LeftButton);
    const QString fragment = test::find<QLabel>(page, u"xdebugFragment"_s)->text();
    EXPECT_TRUE(fragment.contains(u"zend_extension=\""_s + imported + u"\""_s)) << fragment.toStdString();
    EXPECT_TRUE(fragment.contains(u"9003"_s)) << fragment.toStdString();
    QTemporaryDir saved;
    FileDialogScript::answerNext(saved.filePath(u"kiv-xdebug.ini"_s));
    FileDialogScript::answerNext(saved.filePath(u"missing/kiv-xdebug.ini"_s));
    QTest::mouseClick(test::find<QPushButton>(page, u"saveXdebugConfiguration"_s), Qt::LeftButton);
    ASSERT_TRUE(test::waitUntil([&] { return QFile::exists(saved.filePath(u"kiv-xdebug.ini"_s)); }));
    QFile written(saved.filePath(u"kiv-xdebug.ini"_s));
    ASSERT_TRUE(written.open(QIODevice::ReadOnly));
    EXPECT_EQ(QString::fromUtf8(written.readAll()), fragment);
    EXPECT_EQ(FileDialogScript::takeRequests().back().suggestedName, u"kiv-xdebug.ini"_s);
    test::saveScreenshot(page, u"debugger"_s, u"debugger-xdebug-imported"_s);
    QTest::mouseClick(test::find<QPushButton>(page, u"saveXdebugConfiguration"_s), Qt::LeftButton);
    ASSERT_TRUE(test::waitUntil([&] { return page.error().has_value(); }));
    EXPECT_TRUE(page.error()->startsWith(u"The Xdebug configuration could not be saved ("_s))
        << page.error()->toStdString();
    // The sentence names the file and the system's reason (its folder is missing).
    EXPECT_TRUE(page.error()->contains(u"kiv-xdebug.ini: no such file or directory"_s))
        << page.error()->toStdString();

    // Automatic request debugging is stored for the stopped site with the imported extension, and
    // shows its options; turned off again, manual debugging is free to go on.
    auto *automatic = test::find<QCheckBox>(page, u"automaticDebugging"_s);
    ASSERT_TRUE(automatic->isEnabled());
    QTest::keyClick(automatic, Qt::Key_Space);
    ASSERT_TRUE(test::waitUntil(
        [&] { return home.stored(shop.id).automaticDebugging && !page.isUpdatingSite(); }, 60s))
        << page.error().value_or(u""_s).toStdString() << page.isUpdatingSite();
    EXPECT_EQ(home.stored(shop.id).debugExtensionPath, imported);
    EXPECT_TRUE(test::find<QWidget>(page, u"detectBreakpoints"_s)->isVisible());
    EXPECT_EQ(test::find<StatusBadge>(page, u"debugBadge"_s)->label(), u"Automatic debugging"_s);
    EXPECT_FALSE(debug->isEnabled());
    QTest::keyClick(automatic, Qt::Key_Space);
    ASSERT_TRUE(
        test::waitUntil([&] { return !home.stored(shop.id).automaticDebugging && !page.isUpdatingSite(); }));
    EXPECT_FALSE(home.isRunning(shop)) << "a stopped site stays stopped";

    test::awaitWithin(home->siteStart().startSite(home.stored(shop.id)), 120s);
    ASSERT_TRUE(home.isRunning(shop)) << home->error().value_or(u""_s).toStdString();
    QTest::mouseClick(debug, Qt::LeftButton);
    ASSERT_TRUE(
        test::waitUntil([&] { return home.stored(shop.id).debugEnabled && !page.isUpdatingSite(); }, 120s))
        << page.error().value_or(u""_s).toStdString();
    EXPECT_EQ(home.stored(shop.id).debugExtensionPath, imported);
    EXPECT_EQ(test::find<StatusBadge>(page, u"debugBadge"_s)->label(), u"Debugging enabled"_s);
    EXPECT_EQ(debug->text(), u"Disable for This Site"_s);
    EXPECT_FALSE(page.findChild<QAction *>(u"removeXdebug"_s)->isEnabled()) << "the extension is in use";
    test::awaitWithin(page.removeXdebug());
    EXPECT_EQ(page.xdebug().installedExtension(*page.runtime()), imported) << "removal refuses itself too";
    auto *trigger = test::find<QPushButton>(page, u"debugTrigger"_s);
    ASSERT_TRUE(test::waitUntil([&] { return home.isRunning(shop) && trigger->isEnabled(); }, 120s));

    QTest::mouseClick(trigger, Qt::LeftButton);
    ASSERT_EQ(browser.opened.size(), 1u);
    EXPECT_EQ(browser.opened.front().query(), u"XDEBUG_TRIGGER=1"_s);
    // The first request of the restarted runtime loads the extension and meets the listener: on a
    // loaded machine that takes longer than the kit's usual deadline.
    const auto answer =
        test::httpRequest(static_cast<quint16>(shop.port), "/?XDEBUG_TRIGGER=1", "GET", {}, 60s);
    EXPECT_EQ(answer.body, QByteArray("debugged"));
    // The site's request called the listener once: its init names the script of the site's PHP
    // workspace, whose folder is named by the site's id. An init of another program's request
    // (another run's debugged site) is no part of it.
    const QByteArray workspace = "/" + shop.id.toString(QUuid::WithoutBraces).toLower().toUtf8() + "-";
    const auto ours = [&] {
        std::vector<QByteArray> found;
        for (const QByteArray &init : listener.inits()) {
            if (init.toLower().contains(workspace)) {
                found.push_back(init);
            }
        }
        return found;
    };
    const auto allInits = [&] {
        QByteArray all;
        for (const QByteArray &init : listener.inits()) {
            all += init + "\n";
        }
        return all.toStdString();
    };
    ASSERT_TRUE(test::waitUntil([&] { return !ours().empty(); }, 60s)) << allInits();
    const std::vector<QByteArray> found = ours();
    ASSERT_EQ(found.size(), 1u) << allInits();
    EXPECT_TRUE(found.front().contains("<init")) << allInits();
    EXPECT_TRUE(found.front().contains("language=\"PHP\"")) << allInits();

    // Clear forgets the extension for the fragment and the command; the installed line stays.
    QTest::mouseClick(test::find<QPushButton>(page, u"clearXdebugExtension"_s), Qt::LeftButton);
    EXPECT_FALSE(page.extensionURL());
    EXPECT_FALSE(test::find<QLabel>(page, u"xdebugExtensionName"_s)->isVisible());
    EXPECT_FALSE(test::find<QLabel>(page, u"xdebugFragment"_s)->text().contains(u"zend_extension"_s));
    EXPECT_TRUE(test::find<QLabel>(page, u"xdebugInstalled"_s)->isVisible());
}

TEST(DebuggerPage, TheLargestCaptureOpensWhileTheEventLoopKeepsTurning)
{
    test::ModelInHome home;
    home.load();
    QTemporaryDir folder;
    const QString capture = folder.filePath(u"cachegrind.out.large"_s);
    EXPECT_GT(test::writeLargeCallgrindCapture(capture), 30'000'000);
    DebuggerView page(debuggerContextOf(home.model()));
    page.resize(1000, 1400);
    page.show();
    FileDialogScript::script();
    FileDialogScript::takeRequests();
    FileDialogScript::answerNext(capture);

    int turns = 0;
    QTimer ticker;
    QObject::connect(&ticker, &QTimer::timeout, [&turns] { ++turns; });
    ticker.start(0);
    QTest::mouseClick(test::find<QPushButton>(page, u"openCapture"_s), Qt::LeftButton);
    const std::vector<FileRequest> asked = FileDialogScript::takeRequests();
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_EQ(asked.front().prompt, u"Inspect Capture"_s);
    DebuggerCapturesCard *captures = page.captures();
    ASSERT_TRUE(test::waitUntil([&] { return captures->isLoadingProfile(); })) << "the panel answers later";
    EXPECT_EQ(test::find<BusyLine>(page, u"readingCapture"_s)->text(), u"Reading capture…"_s);
    EXPECT_FALSE(captures->isFollowing()) << "a chosen file ends following";
    ASSERT_TRUE(test::waitUntil(
        [&] { return captures->explorer() != nullptr && captures->explorer()->isReady(); }, 120s))
        << page.error().value_or(u""_s).toStdString();
    const int turnsWhileReading = turns;
    EXPECT_GT(turnsWhileReading, 10) << "the read and the index ran off the main thread";
    EXPECT_FALSE(captures->isLoadingProfile());
    EXPECT_EQ(captures->profilePath(), capture);
    EXPECT_EQ(test::find<QWidget>(page, u"capturesEmpty"_s)->property("text").toString(),
              u"No profiling files selected."_s);
    ASSERT_TRUE(test::waitUntil([&] {
        const auto *table = captures->explorer()->findChild<QTableView *>(u"profileFunctions"_s);
        return table->model()->rowCount() == 2'000;
    }));
}

TEST(XdebugConfigurationGroup, TheDisclosureShowsTheFragmentAndALaravelSitesQuotedCommandThatItCopiesAndSaves)
{
    XdebugConfigurationGroup group;
    const QString extension = u"/opt/php ext/xdebug.so"_s;
    const RuntimeInstallation runtime =
        RuntimeInstallation::make(RuntimeFamily::php, u"8.3.4"_s, u"/opt/php/bin/php"_s, u"System"_s);
    Site site;
    site.name = u"shop"_s;
    site.path = u"/srv/my shop"_s;
    site.kind = SiteKind::laravel;
    group.show(extension, runtime, site);
    group.resize(600, 400);
    group.QWidget::show();

    auto *toggle = test::find<QToolButton>(group, u"xdebugConfigurationToggle"_s);
    auto *fragment = test::find<QLabel>(group, u"xdebugFragment"_s);
    auto *command = test::find<QLabel>(group, u"xdebugCommand"_s);
    EXPECT_FALSE(fragment->isVisibleTo(&group)) << "folded until asked for";
    QTest::mouseClick(toggle, Qt::LeftButton);
    EXPECT_TRUE(fragment->isVisibleTo(&group));
    EXPECT_EQ(toggle->arrowType(), Qt::DownArrow);
    EXPECT_TRUE(fragment->text().contains(u"zend_extension=\""_s + extension + u'"'));
    EXPECT_TRUE(fragment->text().contains(u"xdebug.client_port=9003"_s));
    ASSERT_TRUE(command->isVisibleTo(&group));
    EXPECT_TRUE(command->text().startsWith(u"cd '/srv/my shop'\n"_s)) << command->text().toStdString();
    EXPECT_TRUE(command->text().contains(u"'zend_extension=/opt/php ext/xdebug.so'"_s));
    EXPECT_TRUE(command->text().endsWith(u"artisan test"_s));

    QGuiApplication::clipboard()->clear();
    QTest::mouseClick(test::find<QToolButton>(group, u"copyXdebugCommand"_s), Qt::LeftButton);
    EXPECT_EQ(QGuiApplication::clipboard()->text(), command->text());

    // Saving writes the fragment; a folder that is not there is reported, not swallowed.
    QTemporaryDir saved;
    FileDialogScript::script();
    FileDialogScript::answerNext(saved.filePath(u"kiv-xdebug.ini"_s));
    FileDialogScript::answerNext(saved.filePath(u"missing/kiv-xdebug.ini"_s));
    QSignalSpy failed(&group, &XdebugConfigurationGroup::failed);
    auto *save = test::find<QPushButton>(group, u"saveXdebugConfiguration"_s);
    QTest::mouseClick(save, Qt::LeftButton);
    ASSERT_TRUE(test::waitUntil([&] { return QFile::exists(saved.filePath(u"kiv-xdebug.ini"_s)); }));
    QFile written(saved.filePath(u"kiv-xdebug.ini"_s));
    ASSERT_TRUE(written.open(QIODevice::ReadOnly));
    EXPECT_EQ(QString::fromUtf8(written.readAll()), group.fragment());
    QTest::mouseClick(save, Qt::LeftButton);
    ASSERT_TRUE(test::waitUntil([&] { return failed.count() == 1; }));
    EXPECT_FALSE(failed.front().front().toString().isEmpty());

    // Another kind of site has no test command.
    site.kind = SiteKind::php;
    group.show(std::nullopt, runtime, site);
    EXPECT_FALSE(command->isVisibleTo(&group));
    EXPECT_FALSE(fragment->text().contains(u"zend_extension"_s)) << "no extension, no line loading one";
}

TEST(DebuggerPage, SiteChangesAreRefusedWithTheirSentenceBeforeTheSiteIsTouched)
{
    test::ModelInHome home;
    home.load();
    const Site shop = home.addSite(u"shop"_s, {{u"index.php"_s, "<?php echo 'shop';"}});
    struct Case
    {
        const char *label;
        bool automaticSwitch;
        bool spx;
        bool automatic;
        bool debug;
        QString expected;
    };
    const QString manualRefusal =
        u"Turn off SPX and automatic request debugging before enabling manual debugging or profiling."_s;
    const QString automaticRefusal =
        u"Turn off manual debugging, profiling and SPX before enabling automatic request debugging."_s;
    const Case cases[] = {
        {"profiling without Xdebug for the runtime", false, false, false, false,
         u"Install Xdebug for this runtime first."_s},
        {"profiling with SPX on", false, true, false, false, manualRefusal},
        {"profiling with automatic debugging on", false, false, true, false, manualRefusal},
        {"automatic debugging without Xdebug", true, false, false, false,
         u"Install Xdebug for this PHP runtime first."_s},
        {"automatic debugging with manual debugging on", true, false, false, true, automaticRefusal},
        {"automatic debugging with SPX on", true, true, false, false, automaticRefusal},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        Site changed = home.stored(shop.id);
        changed.spxEnabled = c.spx;
        changed.automaticDebugging = c.automatic;
        changed.debugEnabled = c.debug;
        syncWait(home->sites().updateInBackground(changed));
        DebuggerView page(debuggerContextOf(home.model()));
        if (c.automaticSwitch) {
            test::awaitWithin(page.setAutomaticDebugging(true, std::nullopt));
        } else {
            test::awaitWithin(page.setFeature(std::nullopt, true));
        }
        EXPECT_EQ(page.error(), c.expected);
        EXPECT_EQ(test::find<ErrorLine>(page, u"debuggerError"_s)->message(), c.expected);
        EXPECT_FALSE(page.isUpdatingSite());
        EXPECT_EQ(home.stored(shop.id), changed) << "the record is left as it was";
        EXPECT_FALSE(home.isRunning(shop));
    }
}

TEST(DebuggerPage, TheProfilingNoteReadsWholeWithAndWithoutARuntime)
{
    test::ModelInHome home; // nothing looked for yet: the site has no PHP runtime
    const Site shop = home.addSite(u"shop"_s, {{u"index.php"_s, "<?php echo 'shop';"}});
    const QString rest =
        u". Only requests with XDEBUG_TRIGGER are recorded. Disabling preserves this site’s debugger setting."_s;
    {
        DebuggerView page(debuggerContextOf(home.model()));
        ASSERT_FALSE(page.runtime());
        EXPECT_EQ(test::find<QLabel>(page, u"profileNote"_s)->text(),
                  u"Enabling starts or restarts shop"_s + rest);
    }
    home.load();
    DebuggerView page(debuggerContextOf(home.model()));
    ASSERT_TRUE(test::waitUntil([&] { return page.runtime().has_value(); }));
    EXPECT_TRUE(test::waitUntil([&] {
        return test::find<QLabel>(page, u"profileNote"_s)->text() ==
               u"Enabling starts or restarts shop with PHP "_s + page.runtime()->version + rest;
    })) << test::find<QLabel>(page, u"profileNote"_s)->text().toStdString();
}

TEST(DebuggerPage, AnOpenPickerKeepsItsEntriesWhileTheModelChanges)
{
    test::ModelInHome home;
    home.load();
    home.addSite(u"blog"_s, {{u"index.php"_s, "<?php echo 'blog';"}});
    home.addSite(u"shop"_s, {{u"index.php"_s, "<?php echo 'shop';"}});
    DebuggerView page(debuggerContextOf(home.model()));
    page.resize(900, 760);
    page.show();
    // Exposed, not active: a virtual display without a window manager activates no window.
    page.activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&page));
    for (const QString &name : {u"debuggerRuntime"_s, u"debugSitePicker"_s}) {
        SCOPED_TRACE(name.toStdString());
        auto *picker = test::find<QComboBox>(page, name);
        ASSERT_TRUE(picker->isVisible());
        ASSERT_GE(picker->count(), 1);
        picker->showPopup();
        ASSERT_TRUE(test::waitUntil([&] { return picker->view()->isVisible(); }));
        const QModelIndex highlighted = picker->model()->index(picker->count() - 1, 0);
        picker->view()->setCurrentIndex(highlighted);
        const QPersistentModelIndex kept(highlighted);
        // Something elsewhere changed (another terminal stopped a site): the page refreshes.
        Q_EMIT home->sites().changed();
        Q_EMIT home->runtimes().changed();
        EXPECT_TRUE(picker->view()->isVisible());
        EXPECT_TRUE(kept.isValid()) << "the entries were kept, not refilled";
        EXPECT_EQ(picker->view()->currentIndex(), highlighted) << "the entry under the pointer stays";
        picker->hidePopup();
    }
}

TEST(DebuggerPage, TheSidebarOpensTheWorkspaceWhoseToolPickerIsRemembered)
{
    test::ModelInHome home;
    home.load();
    const Site shop = home.addSite(u"shop"_s, {{u"index.php"_s, "<?php echo 'shop';"}});
    // Automatic debugging shows its request-header row with the triggers' documentation.
    Site automatic = home.stored(shop.id);
    automatic.automaticDebugging = true;
    syncWait(home->sites().updateInBackground(automatic));
    BrowserStandIn browser(u"https"_s);
    {
        MainWindow window(&home.model());
        window.resize(1180, 900);
        window.show();
        home->viewState().setSelection(Destination::debugger);
        auto *workspace = window.findChild<DebuggerWorkspaceView *>(u"debuggerWorkspace"_s);
        ASSERT_NE(workspace, nullptr);
        ASSERT_TRUE(test::waitUntil([&] { return workspace->isVisible(); }));
        EXPECT_EQ(workspace->toolPage()->objectName(), u"debuggerPage"_s);
        auto *page = static_cast<DebuggerView *>(workspace->toolPage());
        EXPECT_EQ(test::find<QComboBox>(*page, u"profileSitePicker"_s)->currentText(), u"shop"_s);
        EXPECT_EQ(test::find<QPushButton>(*page, u"profileToggle"_s)->text(), u"Enable Profiling"_s);
        EXPECT_EQ(test::find<QWidget>(*page, u"capturesEmpty"_s)->property("text").toString(),
                  u"No captured requests yet. Open Profile Request after enabling profiling."_s);

        // The page inspects its runtime as it appears, under the runtime's private profile.
        ASSERT_TRUE(test::waitUntil([&] { return page->diagnostics() && !page->isInspecting(); }, 60s))
            << page->error().value_or(u""_s).toStdString();
        const InspectorPHPDiagnostics &report = *page->diagnostics();
        EXPECT_EQ(report.version, page->runtime()->version);
        EXPECT_EQ(test::find<QLabel>(*page, u"inspectedVersion"_s)->text(), report.version);
        EXPECT_EQ(test::find<QLabel>(*page, u"inspectionStatus"_s)->text(), u""_s);
        EXPECT_EQ(test::find<ElidedLabel>(*page, u"inspectedIni"_s)->fullText(),
                  report.ini.value_or(u"No php.ini loaded"_s));
        EXPECT_TRUE(report.ini.value_or(u""_s).startsWith(home.root())) << "the private profile's php.ini";
        EXPECT_EQ(test::find<QToolButton>(*page, u"loadedExtensions"_s)->text(),
                  u"Loaded extensions (%1)"_s.arg(report.modules.size()));
        const QStringList shown =
            test::find<QLabel>(*page, u"loadedExtensionNames"_s)->text().split(u" · "_s);
        EXPECT_TRUE(std::is_sorted(shown.begin(), shown.end()));
        EXPECT_TRUE(shown.contains(u"Core"_s));
        EXPECT_TRUE(test::find<QPushButton>(*page, u"inspectRuntime"_s)->isEnabled());
        QTest::mouseClick(test::find<QToolButton>(*page, u"loadedExtensions"_s), Qt::LeftButton);
        test::saveScreenshot(window, u"debugger"_s, u"debugger-page"_s);

        // The documentation links open Xdebug's own pages in the browser.
        for (const auto &[link, path] : {std::pair{u"xdebugInstallationLink"_s, u"/docs/install"_s},
                                         std::pair{u"xdebugTriggersLink"_s, u"/docs/step_debug"_s}}) {
            SCOPED_TRACE(link.toStdString());
            auto *label = test::find<QLabel>(*page, link);
            ASSERT_TRUE(label->isVisible());
            browser.opened.clear();
            QTest::mouseClick(label, Qt::LeftButton, {}, label->rect().center());
            ASSERT_EQ(browser.opened.size(), 1u);
            EXPECT_EQ(browser.opened.front().path(), path);
        }
        EXPECT_EQ(browser.opened.front().fragment(), u"activate-debugger"_s);

        auto *picker = test::find<QComboBox>(*workspace, u"debuggerTool"_s);
        EXPECT_EQ(picker->accessibleName(), u"Tool"_s);
        picker->setCurrentIndex(picker->findText(u"SPX Profiler"_s));
        EXPECT_EQ(workspace->toolPage()->objectName(), u"spxPage"_s);
        EXPECT_TRUE(test::waitUntil([&] { return workspace->toolPage()->isVisible(); }));
    }
    EXPECT_EQ(KIVIdentity::userDefaults()->value(DebuggerWorkspaceView::toolKey), QVariant(u"spx"_s));
    DebuggerWorkspaceView again(debuggerContextOf(home.model()));
    EXPECT_EQ(test::find<QComboBox>(again, u"debuggerTool"_s)->currentText(), u"SPX Profiler"_s);
    EXPECT_EQ(again.toolPage()->objectName(), u"spxPage"_s);

    KIVIdentity::userDefaults()->setValue(DebuggerWorkspaceView::toolKey, u"phpdbg"_s);
    DebuggerWorkspaceView unknown(debuggerContextOf(home.model()));
    EXPECT_EQ(unknown.toolPage()->objectName(), u"debuggerPage"_s);
    EXPECT_EQ(test::find<QComboBox>(unknown, u"debuggerTool"_s)->currentIndex(), -1)
        << "neither tool is chosen";
}

// What the Xdebug and SPX pages work on: only PHP and Laravel sites and PHP runtimes, the page's
// own choice before the window's selection, and nothing that has gone.
TEST(DebuggerPage, AnXdebugInstallGoesOnOffThePageAndItsCancelOnReturnEndsIt)
{
    QTemporaryDir served;
    test::LoopbackPackageOrigin origin{served.path()};
    test::TestSigningKey key;
    // The PHP catalogue's head arrives and its body never does: the installation stays open until
    // something cancels it.
    origin.setFault(u"/manifest.json"_s, {.stallAfter = 0, .body = QByteArray(512, ' ')});
    test::ModelInHome home{PackageSource{.origin = origin.origin(), .publicKey = key.publicKey()},
                           origin.sessionConfiguration()};
    const test::FakePHPRuntime managed =
        test::FakePHPRuntime::make(home.root() + u"/runtimes/php/8.2.20"_s, u"8.2.20"_s);
    // A KIV download keeps its PHP-FPM beside php, as a file of its own.
    ASSERT_TRUE(QFile::copy(managed.folder + u"/sbin/php-fpm"_s, managed.folder + u"/bin/php-fpm"_s));
    home.load();
    MainWindow window(&home.model());
    window.resize(1180, 900);
    window.show();
    home->viewState().setSelection(Destination::debugger);
    auto *workspace = window.findChild<DebuggerWorkspaceView *>(u"debuggerWorkspace"_s);
    ASSERT_NE(workspace, nullptr);
    ASSERT_TRUE(test::waitUntil([&] { return workspace->isVisible(); }));
    QPointer<DebuggerView> page(static_cast<DebuggerView *>(workspace->toolPage()));
    auto *runtimes = test::find<QComboBox>(*page, u"debuggerRuntime"_s);
    const int listed = runtimes->findText(u"8.2.20"_s, Qt::MatchContains);
    ASSERT_GE(listed, 0);
    runtimes->setCurrentIndex(listed);
    Q_EMIT runtimes->activated(listed);
    auto *install = test::find<QPushButton>(*page, u"installXdebug"_s);
    ASSERT_TRUE(test::waitUntil([&] { return install->isVisible() && install->isEnabled(); }));
    QTest::mouseClick(install, Qt::LeftButton);
    ASSERT_TRUE(test::waitUntil([&] {
        return home->profiling().xdebug().isInstalling() && origin.requestCount(u"/manifest.json"_s) > 0;
    })) << page->error().value_or(u""_s).toStdString();

    const RuntimeInstallation chosen = *page->runtime();
    home->viewState().setSelection(Destination::sites);
    ASSERT_TRUE(test::waitUntil([&] {
        // The window deletes the page it left later, which a test's own loop never gets to.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        return page.isNull();
    })) << "a page left is deleted";
    QCoreApplication::processEvents();
    EXPECT_TRUE(home->profiling().xdebug().isInstalling()) << "the install goes on off the page";
    EXPECT_TRUE(home->profiling().xdebugInstallation().isActive());

    // Back on the page: the install shows running, and its Cancel ends it.
    home->viewState().setSelection(Destination::debugger);
    QPointer<DebuggerView> again;
    ASSERT_TRUE(test::waitUntil([&] {
        auto *shown = window.findChild<DebuggerWorkspaceView *>(u"debuggerWorkspace"_s);
        again = shown ? static_cast<DebuggerView *>(shown->toolPage()) : nullptr;
        return again && again->isVisible();
    }));
    auto *progress = test::find<BusyLine>(*again, u"xdebugProgress"_s);
    EXPECT_TRUE(progress->isVisibleTo(again));
    auto *cancel = test::find<QPushButton>(*progress, u"busyCancel"_s);
    ASSERT_TRUE(cancel->isVisibleTo(again));
    EXPECT_FALSE(test::find<QPushButton>(*again, u"installXdebug"_s)->isEnabled())
        << "a second install waits for the first";
    QTest::mouseClick(cancel, Qt::LeftButton);
    EXPECT_TRUE(test::waitUntil([&] { return !home->profiling().xdebug().isInstalling(); }))
        << "the stalled download would hold it open for good";
    EXPECT_EQ(home->profiling().xdebug().progress(), u"Installation cancelled."_s);
    EXPECT_FALSE(home->profiling().xdebug().installedExtension(chosen).has_value());
    ASSERT_TRUE(test::waitUntil([&] { return !progress->isVisibleTo(again); }));
    const QList<QLabel *> labels = again->findChildren<QLabel *>();
    EXPECT_TRUE(std::any_of(labels.begin(), labels.end(), [&](const QLabel *label) {
        return label->isVisibleTo(again) && label->text() == u"Installation cancelled."_s;
    })) << "the page says how its install ended";
}

TEST(DebuggerTargets, ChoosesAmongThePHPSitesAndRuntimesOnly)
{
    test::ModelInHome home;
    const test::FakePHPRuntime managed =
        test::FakePHPRuntime::make(home.root() + u"/runtimes/php/8.2.20"_s, u"8.2.20"_s);
    home.load();
    AppModel &model = home.model();
    const Site docs = home.addSite(u"docs"_s, {{u"index.html"_s, "docs"}});
    EXPECT_TRUE(DebuggerTargets::phpSites(model.sites()).empty());
    EXPECT_EQ(DebuggerTargets::chosenSite(model.sites(), model.viewState(), docs.id), std::nullopt)
        << "a static site is no target";

    const Site shop = home.addSite(u"shop"_s, {{u"index.php"_s, "<?php echo 'shop';"}});
    Site app =
        home.addSite(u"app"_s, {{u"artisan"_s, "<?php"}, {u"public/index.php"_s, "<?php echo 'app';"}});
    app.kind = SiteKind::laravel;
    syncWait(model.sites().updateInBackground(app));
    std::vector<QString> names;
    for (const Site &site : DebuggerTargets::phpSites(model.sites())) {
        names.push_back(site.name);
    }
    EXPECT_EQ(names, (std::vector<QString>{u"shop"_s, u"app"_s}));

    struct Case
    {
        const char *label;
        std::optional<QUuid> chosen;
        std::optional<QUuid> selected;
        QString expected;
    };
    const Case cases[] = {
        {"nothing chosen or selected: the first PHP site", std::nullopt, std::nullopt, u"shop"_s},
        {"the window's selection", std::nullopt, app.id, u"app"_s},
        {"the page's choice before the selection", shop.id, app.id, u"shop"_s},
        {"a chosen static site falls back to the selection", docs.id, app.id, u"app"_s},
        {"a site that is gone falls back to the first", QUuid::createUuid(), docs.id, u"shop"_s},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        model.viewState().setSelectedSiteID(c.selected);
        const std::optional<Site> chosen =
            DebuggerTargets::chosenSite(model.sites(), model.viewState(), c.chosen);
        ASSERT_TRUE(chosen.has_value());
        EXPECT_EQ(chosen->name, c.expected);
    }

    const std::vector<RuntimeInstallation> runtimes = DebuggerTargets::phpRuntimes(model.runtimes());
    ASSERT_FALSE(runtimes.empty());
    for (const RuntimeInstallation &runtime : runtimes) {
        EXPECT_EQ(runtime.family, RuntimeFamily::php) << runtime.id().toStdString();
    }
    const auto found = std::find_if(runtimes.begin(), runtimes.end(),
                                    [](const RuntimeInstallation &r) { return r.version == u"8.2.20"_s; });
    ASSERT_NE(found, runtimes.end());
    EXPECT_EQ(DebuggerTargets::phpRuntime(model.runtimes(), found->id())->id(), found->id());
    EXPECT_EQ(DebuggerTargets::phpRuntime(model.runtimes(), std::nullopt), std::nullopt);
    EXPECT_EQ(DebuggerTargets::phpRuntime(model.runtimes(), u"php:removed"_s), std::nullopt);
    if (const std::optional<RuntimeInstallation> node =
            home->runtimes().defaultInstallation(RuntimeFamily::node)) {
        EXPECT_EQ(DebuggerTargets::phpRuntime(model.runtimes(), node->id()), std::nullopt)
            << "Node.js is no PHP";
    }
}

TEST(DebuggerPageTargets, TakesThePickedRuntimeThenTheSitesOwnThenTheDefault)
{
    test::ModelInHome home;
    test::FakePHPRuntime::make(home.root() + u"/runtimes/php/8.2.20"_s, u"8.2.20"_s);
    home.load();
    AppModel &model = home.model();
    const std::vector<RuntimeInstallation> installed = DebuggerTargets::phpRuntimes(model.runtimes());
    const auto managed = std::find_if(installed.begin(), installed.end(),
                                      [](const RuntimeInstallation &r) { return r.version == u"8.2.20"_s; });
    ASSERT_NE(managed, installed.end());
    const std::optional<RuntimeInstallation> fallback =
        model.runtimes().defaultInstallation(RuntimeFamily::php);
    ASSERT_TRUE(fallback.has_value());
    QWidget page;
    PhpTargetPicker picker(&page);
    QComboBox *runtimePicker = picker.makeRuntimePicker(u"runtime"_s, u"PHP runtime"_s, &page);
    const DebuggerPageTargets spx(model.sites(), model.runtimes(), model.viewState(), picker,
                                  DebuggerPageTargets::RuntimeFallback::defaultRuntime);
    const DebuggerPageTargets xdebug(model.sites(), model.runtimes(), model.viewState(), picker,
                                     DebuggerPageTargets::RuntimeFallback::defaultOrFirstInstalled);
    const DebuggerPageTargets *const pages[] = {&spx, &xdebug};

    for (const DebuggerPageTargets *targets : pages) {
        EXPECT_EQ(targets->site(), std::nullopt);
        EXPECT_EQ(targets->runtime(), fallback) << "no site: the default PHP";
    }

    Site shop = home.addSite(u"shop"_s, {{u"index.php"_s, "<?php echo 'shop';"}});
    shop.phpVersion = u"7.0"_s;
    syncWait(model.sites().updateInBackground(shop));
    for (const DebuggerPageTargets *targets : pages) {
        ASSERT_TRUE(targets->site().has_value());
        EXPECT_EQ(targets->site()->id, shop.id);
        EXPECT_EQ(targets->runtime(), std::nullopt) << "a pin nothing satisfies leaves the page without one";
    }

    picker.showRuntimes({{u"PHP 8.2.20"_s, managed->id()}}, QVariant());
    runtimePicker->setCurrentIndex(0);
    Q_EMIT runtimePicker->activated(0);
    for (const DebuggerPageTargets *targets : pages) {
        EXPECT_EQ(targets->runtime(), *managed) << "the pick comes before the site's pin";
    }
}

} // namespace
} // namespace kiv

#include "DebuggerViewTest.moc"
