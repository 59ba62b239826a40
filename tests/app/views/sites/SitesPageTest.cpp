// The Sites page of a real main window against real sites in a temporary home: a PHP site on
// Debian's php-fpm, a static site and a proxy. Start, Stop and Remove from the toolbar reach the
// site manager through the model, the list follows states, groups and the search, the activity
// log and the error banner carry the outcomes, and the page and tray menu write their screenshots.
#include "app/views/sites/SitesPage.h"

#include <QAbstractButton>
#include <QAbstractProxyModel>
#include <QAction>
#include <QApplication>
#include <QClipboard>
#include <QComboBox>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLabel>
#include <QLineEdit>
#include <QListView>
#include <QPushButton>
#include <QTcpServer>
#include <QTest>
#include <QToolBar>
#include <QTreeView>

#include <gtest/gtest.h>

#include "ModelInHome.h"
#include "app/model/AppSiteStart.h"
#include "app/shell/AreaContexts.h"
#include "app/shell/DestinationListModel.h"
#include "app/shell/ErrorBanner.h"
#include "app/shell/MainWindow.h"
#include "app/shell/TrayMenu.h"
#include "app/support/EmptyPanel.h"
#include "app/support/ErrorLine.h"
#include "app/support/MessageBoxes.h"
#include "app/support/PageHeading.h"
#include "app/support/StatusBadge.h"
#include "app/support/Symbols.h"
#include "app/views/activity/ActivityListModel.h"
#include "app/views/logs/LogsView.h"
#include "app/views/sites/AddSiteSheet.h"
#include "app/views/sites/SiteDetail.h"
#include "app/views/sites/SiteListModel.h"
#include "core/foundation/SyncWait.h"
#include "core/sites/SiteManager.h"
#include "support/EventWait.h"
#include "support/LoopbackHttp.h"
#include "support/TestEnvironment.h"

namespace kiv {
namespace {

using namespace Qt::StringLiterals;
using namespace std::chrono_literals;

class SitesPageWindow : public testing::Test
{
protected:
    SitesPageWindow()
    {
        MessageBoxScript::script();
        home.load();
        shop = home.addSite(u"shop"_s,
                            {{u"index.php"_s, "<?php echo 'shop says hello from PHP ', PHP_VERSION;"}});
        docs = home.addSite(u"docs"_s, {{u"index.html"_s, "<h1>Docs</h1><p>The static handbook.</p>"}});
        api = home.addProxy(u"api"_s, docs.originURL());
        for (Site *site : {&docs, &api}) {
            site->group = u"Client"_s;
            syncWait(home->sites().updateInBackground(*site));
        }
        window.resize(MainWindow::firstRunSize);
        window.show();
        window.activateWindow();
        EXPECT_TRUE(QTest::qWaitForWindowActive(&window));
        home->viewState().setSelection(Destination::sites);
    }

    QTreeView *list() { return window.findChild<QTreeView *>(u"siteList"_s); }
    QAction *action(const QString &name) { return window.findChild<QAction *>(name); }
    void select(const Site &site)
    {
        auto *model = static_cast<QAbstractProxyModel *>(list()->model());
        const auto *sites = static_cast<SiteListModel *>(model->sourceModel());
        list()->setCurrentIndex(model->mapFromSource(sites->indexOf(site.id)));
    }
    QStringList activityTexts()
    {
        QStringList texts;
        for (const ActivityItem &item : home->activity()) {
            texts << item.text;
        }
        return texts;
    }
    QByteArray page(const Site &site) { return test::httpRequest(static_cast<quint16>(site.port), "/").body; }

    test::ModelInHome home;
    Site shop;
    Site docs;
    Site api;
    MainWindow window{&home.model()};
};

// Sites linked and unlinked elsewhere (the command line) change what the empty pane says; the
// detail's cards are made only once a site is shown.
TEST(SitesPage, TheEmptyPaneFollowsSitesAddedAndRemovedElsewhere)
{
    test::ModelInHome home;
    home.load();
    MainWindow window{&home.model()};
    window.resize(MainWindow::firstRunSize);
    window.show();
    home->viewState().setSelection(Destination::sites);
    auto *empty = window.findChild<EmptyPanel *>(u"sitesEmpty"_s);
    ASSERT_NE(empty, nullptr);
    EXPECT_EQ(empty->title(), u"No Sites Yet"_s);
    EXPECT_EQ(window.findChild<SiteDetail *>(), nullptr);
    std::vector<Site> added;
    for (const QString &name : {u"one"_s, u"two"_s, u"three"_s}) {
        added.push_back(home.addSite(name, {{u"index.html"_s, name.toUtf8()}}));
    }
    ASSERT_TRUE(empty->isVisible()) << "nothing was selected for the user";
    EXPECT_EQ(empty->title(), u"No Site Selected"_s);
    home->viewState().setSelectedSiteID(added[1].id);
    auto *detail = window.findChild<SiteDetail *>();
    ASSERT_NE(detail, nullptr);
    EXPECT_TRUE(detail->isVisible());
    EXPECT_FALSE(empty->isVisible());
    EXPECT_EQ(detail->findChild<QLabel *>(u"siteName"_s)->text(), u"two"_s);
    for (const Site &site : added) {
        home->sites().unlink(site);
    }
    // The pane shows the empty panel, not the removed site with its buttons.
    EXPECT_TRUE(empty->isVisible());
    EXPECT_FALSE(detail->isVisible()) << "the removed site is still shown";
    EXPECT_EQ(empty->title(), u"No Sites Yet"_s);
    EXPECT_FALSE(window.findChild<QAction *>(u"startSite"_s)->isEnabled());
}

TEST_F(SitesPageWindow, StartsStopsAndRemovesRealSitesFromTheToolbar)
{
    ASSERT_NE(list(), nullptr);
    ASSERT_EQ(list()->model()->rowCount(), 2) << "the ungrouped site and the group";
    const QModelIndex group = list()->model()->index(1, 0);
    EXPECT_EQ(group.data().toString(), u"Client"_s);
    EXPECT_EQ(list()->model()->rowCount(group), 2);

    select(shop);
    EXPECT_EQ(home->viewState().selectedSiteID(), shop.id);
    EXPECT_FALSE(action(u"stopSite"_s)->isEnabled());
    action(u"startSite"_s)->trigger();
    ASSERT_TRUE(test::waitUntil([&] { return home.isRunning(shop); }, 120s))
        << home->error().value_or(u""_s).toStdString();
    EXPECT_TRUE(page(shop).startsWith("shop says hello from PHP 8.2")) << page(shop).toStdString();
    EXPECT_TRUE(test::waitUntil([&] { return action(u"stopSite"_s)->isEnabled(); }));
    EXPECT_FALSE(action(u"startSite"_s)->isEnabled());
    const auto *badge = window.findChild<StatusBadge *>(u"siteState"_s);
    EXPECT_EQ(badge->label(), u"Running"_s);
    EXPECT_TRUE(badge->isActive());
    auto *sidebar = window.findChild<QListView *>(u"sidebar"_s);
    EXPECT_EQ(sidebar->model()->index(0, 0).data(DestinationListModel::runningCountRole).toInt(), 1);

    // The two others run too, for the screenshots.
    select(docs);
    action(u"startSite"_s)->trigger();
    select(api);
    action(u"startSite"_s)->trigger();
    ASSERT_TRUE(test::waitUntil([&] { return home.isRunning(docs) && home.isRunning(api); }, 120s));
    EXPECT_TRUE(page(api).contains("The static handbook.")) << "the proxy passes the static site on";
    select(shop);
    test::saveScreenshot(window, u"sites"_s, u"sites"_s);
    window.activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&window));
    TrayMenu tray(window.trayMenuContext());
    tray.rebuild();
    tray.adjustSize();
    test::saveScreenshot(tray, u"shell"_s, u"tray-menu"_s);
    EXPECT_EQ(tray.findChildren<QAction *>(u"traySite"_s).size(), 3);
    EXPECT_EQ(tray.summary(), u"KIV · 3 sites, 0 services running"_s);
    // Left open, the menu follows what runs.
    tray.popup(QPoint(0, 0));
    ASSERT_TRUE(test::waitUntil([&] { return tray.isVisible(); }));

    select(docs);
    action(u"restartSite"_s)->trigger();
    ASSERT_TRUE(test::waitUntil([&] { return activityTexts().contains(u"Restarted docs"_s); }, 120s))
        << home->error().value_or(u""_s).toStdString();
    EXPECT_TRUE(home.isRunning(docs));
    EXPECT_TRUE(page(docs).contains("The static handbook."));

    select(shop);
    action(u"stopSite"_s)->trigger();
    ASSERT_TRUE(test::waitUntil([&] { return !home.isRunning(shop); }, 60s));
    EXPECT_TRUE(test::waitUntil([&] { return activityTexts().contains(u"Stopped shop"_s); }));
    EXPECT_TRUE(tray.isVisible());
    QStringList listed;
    for (const QAction *entry : tray.findChildren<QAction *>(u"traySite"_s)) {
        listed << entry->text().section(u"  "_s, 0, 0);
    }
    listed.sort();
    EXPECT_EQ(listed, (QStringList{u"api"_s, u"docs"_s})) << "the open menu no longer lists shop";
    tray.close();

    // Remove asks first; saying no keeps the site.
    MessageBoxScript::answerNext(false);
    action(u"removeSite"_s)->trigger();
    EXPECT_TRUE(test::waitUntil([] { return !MessageBoxScript::takeShown().isEmpty(); }));
    QApplication::processEvents();
    EXPECT_EQ(home->sites().sites().size(), 3U);
    MessageBoxScript::answerNext(true);
    action(u"removeSite"_s)->trigger();
    ASSERT_TRUE(test::waitUntil([&] { return home->sites().sites().size() == 2; }, 30s));
    EXPECT_TRUE(QFileInfo::exists(shop.path + u"/index.php"_s)) << "only the record goes";
    EXPECT_TRUE(test::waitUntil([&] { return activityTexts().contains(u"Removed shop"_s); }));
    EXPECT_TRUE(activityTexts().contains(u"Started shop"_s));

    // The Activity page, opened through the sidebar, lists those lines newest first.
    QTest::keyClick(&window, Qt::Key_0, Qt::ControlModifier);
    auto *activity = window.findChild<QListView *>(u"activityList"_s);
    ASSERT_NE(activity, nullptr);
    EXPECT_TRUE(activity->isVisible());
    EXPECT_EQ(activity->model()->index(0, 0).data().toString(), home->activity().front().text);
    activity->setCurrentIndex(activity->model()->index(0, 0));
    activity->setFocus();
    QTest::keyClick(activity, Qt::Key_C, Qt::ControlModifier);
    EXPECT_TRUE(QGuiApplication::clipboard()->text().endsWith(u" Removed shop"_s))
        << QGuiApplication::clipboard()->text().toStdString();
    test::saveScreenshot(window, u"activity"_s, u"activity"_s);

    // The tray menu's Stop All ends the two sites still running.
    tray.rebuild();
    tray.findChild<QAction *>(u"trayStopAll"_s)->trigger();
    ASSERT_TRUE(test::waitUntil([&] { return !home.isRunning(docs) && !home.isRunning(api); }, 60s));
    EXPECT_TRUE(test::waitUntil([&] { return activityTexts().contains(u"Stopped all KIV processes"_s); }));
}

TEST_F(SitesPageWindow, SearchNarrowsTheListAndAFailedStartReachesTheBanner)
{
    auto *search = window.findChild<QLineEdit *>(u"siteSearch"_s);
    QTest::keyClicks(search, u"HANDBOOK"_s);
    EXPECT_EQ(list()->model()->rowCount(), 0) << "page text is not searched";
    search->clear();
    QTest::keyClicks(search, u"cli"_s);
    ASSERT_EQ(list()->model()->rowCount(), 1);
    EXPECT_EQ(list()->model()->rowCount(list()->model()->index(0, 0)), 2);
    search->clear();
    QTest::keyClicks(search, u"shop"_s);
    ASSERT_EQ(list()->model()->rowCount(), 1);
    EXPECT_EQ(list()->model()->index(0, 0).data().toString(), u"shop"_s);
    search->clear();
    EXPECT_EQ(list()->model()->rowCount(), 2);

    QTcpServer holder;
    ASSERT_TRUE(holder.listen(QHostAddress::LocalHost, static_cast<quint16>(docs.port)));
    select(docs);
    action(u"startSite"_s)->trigger();
    ASSERT_TRUE(test::waitUntil([&] { return home->error().has_value(); }, 120s));
    const auto *banner = window.findChild<ErrorBanner *>();
    EXPECT_TRUE(banner->isVisible());
    EXPECT_EQ(banner->message(), *home->error());
    EXPECT_TRUE(home->activity().front().failed);
    EXPECT_EQ(home->activity().front().text, u"Started docs: "_s + *home->error());
    EXPECT_TRUE(home->error()->contains(QString::number(docs.port))) << home->error()->toStdString();
    // The pane shows the site's own failure next to its state.
    const std::optional<QString> failure = home->sites().state(home.stored(docs.id)).error();
    ASSERT_TRUE(failure.has_value());
    const auto *line = window.findChild<ErrorLine *>(u"siteFailure"_s);
    EXPECT_TRUE(line->isVisible());
    EXPECT_EQ(line->message(), *failure);
    EXPECT_EQ(window.findChild<StatusBadge *>(u"siteState"_s)->label(), u"Needs attention"_s);
    test::saveScreenshot(window, u"sites"_s, u"sites-start-failed"_s);
    home->viewState().setSelection(Destination::activity);
    auto *activity = window.findChild<QListView *>(u"activityList"_s);
    ASSERT_NE(activity, nullptr);
    EXPECT_TRUE(activity->model()->index(0, 0).data(ActivityListModel::failedRole).toBool());
    test::saveScreenshot(window, u"activity"_s, u"activity-failure"_s);

    // Once the port is free the same start goes through, and the banner goes with its failure.
    holder.close();
    home->viewState().setSelection(Destination::sites);
    action(u"startSite"_s)->trigger();
    ASSERT_TRUE(test::waitUntil([&] { return home.isRunning(home.stored(docs.id)); }, 120s))
        << home->error().value_or(u""_s).toStdString();
    EXPECT_TRUE(test::waitUntil([&] { return !banner->isVisible(); }));
    EXPECT_EQ(home->error(), std::nullopt);

    // Failed in the window again, then started by another road (the command line's, which
    // enters the start pipeline without the window's operation): the banner goes once the site
    // runs.
    action(u"stopSite"_s)->trigger();
    ASSERT_TRUE(test::waitUntil([&] { return !home.isRunning(home.stored(docs.id)); }, 60s));
    ASSERT_TRUE(holder.listen(QHostAddress::LocalHost, static_cast<quint16>(docs.port)));
    action(u"startSite"_s)->trigger();
    ASSERT_TRUE(test::waitUntil([&] { return banner->isVisible(); }, 120s));
    holder.close();
    QCoro::waitFor(home->siteStart().startSiteProcess(home.stored(docs.id), false));
    ASSERT_TRUE(home.isRunning(home.stored(docs.id)));
    EXPECT_TRUE(test::waitUntil([&] { return !banner->isVisible(); }));
    EXPECT_EQ(home->error(), std::nullopt);
}

TEST_F(SitesPageWindow, GroupsStayOpenThroughSearchesAndNewGroups)
{
    const auto groupRow = [this](const QString &name) {
        const QAbstractItemModel *model = list()->model();
        for (int row = 0; row < model->rowCount(); ++row) {
            if (model->index(row, 0).data().toString() == name) {
                return model->index(row, 0);
            }
        }
        return QModelIndex();
    };
    ASSERT_TRUE(groupRow(u"Client"_s).isValid());
    EXPECT_TRUE(list()->isExpanded(groupRow(u"Client"_s)));
    EXPECT_TRUE(list()->model()->flags(list()->model()->index(0, 0)).testFlag(Qt::ItemNeverHasChildren))
        << "a site row holds no rows";

    auto *search = window.findChild<QLineEdit *>(u"siteSearch"_s);
    QTest::keyClicks(search, u"api"_s);
    ASSERT_EQ(list()->model()->rowCount(), 1);
    EXPECT_TRUE(list()->isExpanded(groupRow(u"Client"_s)));
    search->clear();
    EXPECT_TRUE(list()->isExpanded(groupRow(u"Client"_s)));

    shop.group = u"Agency"_s;
    syncWait(home->sites().updateInBackground(shop));
    ASSERT_TRUE(groupRow(u"Agency"_s).isValid());
    EXPECT_TRUE(list()->isExpanded(groupRow(u"Agency"_s))) << "a new group opens too";
    EXPECT_TRUE(list()->isExpanded(groupRow(u"Client"_s)));
}

TEST_F(SitesPageWindow, ShowLogOpensTheSitesLogOnTheLogsPage)
{
    const QString logPath = home->sites().logPath(docs);
    QDir().mkpath(QFileInfo(logPath).path());
    QFile log(logPath);
    ASSERT_TRUE(log.open(QIODevice::WriteOnly));
    log.write("docs started\n");
    log.close();
    select(shop);
    select(docs);
    auto *show = window.findChild<QPushButton *>(u"showSiteLog"_s);
    ASSERT_TRUE(test::waitUntil([&] { return show->isVisible() && show->isEnabled(); }));
    QTest::mouseClick(show, Qt::LeftButton);
    EXPECT_EQ(home->viewState().selection(), Destination::logs);
    LogsView *logs = nullptr;
    ASSERT_TRUE(test::waitUntil([&] {
        logs = window.findChild<LogsView *>();
        return logs != nullptr && logs->isVisible();
    }));
    EXPECT_EQ(logs->selectedSourcePath(), logPath);
}

// A list that could not be read is said as a failure with the file's place, never as no sites.
TEST(SitesPageOverADamagedList, SaysTheFailureAndWhereTheFileIsInsteadOfAnEmptyList)
{
    MessageBoxScript::script();
    test::ModelInHome home(test::ModelInHome::DataRootFiles{{{u"sites.json"_s, "{\"sites\": ["}}});
    home.load();
    SitesPage page(sitesContextOf(home.model()));
    page.show();
    const auto panels = page.findChildren<EmptyPanel *>();
    const auto shown =
        std::find_if(panels.begin(), panels.end(), [](EmptyPanel *panel) { return panel->isVisible(); });
    ASSERT_NE(shown, panels.end());
    EXPECT_EQ((*shown)->title(), u"Sites Could Not Be Read"_s);
    EXPECT_EQ((*shown)->description(),
              u"KIV could not read its site list ("_s + home.root() +
                  u"/sites.json): sites.json is not valid JSON. The file is kept as it "
                  u"was; repair or move it, then restart KIV."_s);
}

/// A site list a newer version of KIV wrote: one Laravel site and a member this version does not
/// know.
const QByteArray newerSiteList = R"({
  "automaticStartupDisabledFolders": [],
  "defaultProjectFolderConfigured": false,
  "excludedPaths": [],
  "formatVersion": 99,
  "parkedDirectories": [],
  "sites": [
    {
      "aliases": [],
      "automaticDebugging": false,
      "certificateSource": "generated",
      "createdAt": 725846400.5,
      "debugEnabled": false,
      "detectPhpStormBreakpoints": false,
      "directoryListing": false,
      "frontController": "index.php",
      "httpsEnabled": false,
      "httpsPort": 9100,
      "id": "E621E1F8-C36C-495A-93FC-0C247A3E6E5F",
      "isFavorite": false,
      "kind": "laravel",
      "localHost": "localhost",
      "name": "Blog",
      "newerField": {"on": true},
      "nodeScript": "dev",
      "path": "\/kiv-absent\/blog",
      "phpWorkers": 4,
      "port": 8100,
      "profileEnabled": false,
      "responseHeaders": {},
      "spaFallback": false,
      "spxEnabled": false
    }
  ]
}
)";

// A site list this version may not change (damaged, or written by a newer version) is said on the
// page from the launch, with the command line's sentence, and the window offers no change to it:
// every control that would save the list is disabled, a click on one does nothing, the launch's
// own steps leave the banner alone and the file stays as it was.
TEST(SitesPageWindowOverARefusedList, SaysWhyAtLaunchAndOffersNoChange)
{
    struct Case
    {
        const char *name;
        QByteArray file;
        bool listed; ///< its sites are listed (and a refusal line says why they are read-only)
    };
    const Case cases[] = {
        {"damaged", "{\"sites\": [", false},
        {"newer", newerSiteList, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        MessageBoxScript::script();
        test::ModelInHome home(test::ModelInHome::DataRootFiles{{{u"sites.json"_s, c.file}}});
        home.load();
        MainWindow window{&home.model()};
        window.resize(MainWindow::firstRunSize);
        window.show();
        home->viewState().setSelection(Destination::sites);
        EXPECT_EQ(home->error(), std::nullopt) << "an unasked refusal reached the banner";
        const std::optional<QString> refusal = home->sites().changesRefusal();
        ASSERT_TRUE(refusal.has_value());
        auto *line = window.findChild<ErrorLine *>(u"sitesRefusal"_s);
        auto *empty = window.findChild<EmptyPanel *>(u"sitesEmpty"_s);
        auto *heading = window.findChild<QWidget *>(u"sitesPage"_s)->findChild<PageHeading *>();
        if (c.listed) {
            EXPECT_EQ(*refusal, u"sites.json was written by a newer version of KIV; update KIV to change "
                                u"sites, as this version would drop what it cannot read."_s);
            EXPECT_TRUE(line->isVisible());
            EXPECT_EQ(line->message(), *refusal);
            EXPECT_EQ(heading->subtitle(), u"1 site · 0 running"_s);
            home->viewState().setSelectedSiteID(home->sites().sites().front().id);
        } else {
            EXPECT_FALSE(line->isVisible()) << "the empty pane says it already";
            EXPECT_TRUE(empty->isVisible());
            EXPECT_EQ(empty->title(), u"Sites Could Not Be Read"_s);
            EXPECT_EQ(empty->description(), *refusal);
            EXPECT_EQ(heading->subtitle(), QString()) << "a count of sites no one could read";
        }
        test::saveScreenshot(window, u"sites"_s, u"sites-refused-"_s + QString::fromLatin1(c.name));

        auto *bar = window.findChild<QToolBar *>(u"sitesToolBar"_s);
        for (const QString &name : {u"addSite"_s, u"parkFolder"_s, u"removeSite"_s, u"addSiteAction"_s,
                                    u"parkFolderAction"_s, u"importSites"_s}) {
            auto *action = window.findChild<QAction *>(name);
            ASSERT_NE(action, nullptr) << name.toStdString();
            EXPECT_FALSE(action->isEnabled()) << name.toStdString();
        }
        QTest::mouseClick(bar->widgetForAction(window.findChild<QAction *>(u"addSite"_s)), Qt::LeftButton);
        QTest::keyClick(&window, Qt::Key_N, Qt::ControlModifier);
        EXPECT_FALSE(home->viewState().showAddSite());
        if (c.listed) {
            auto *detail = window.findChild<SiteDetail *>();
            ASSERT_NE(detail, nullptr);
            EXPECT_TRUE(detail->isVisible());
            for (const QString &name : {u"siteSettings"_s, u"importManifest"_s, u"toggleFavorite"_s}) {
                EXPECT_FALSE(detail->findChild<QAction *>(name)->isEnabled()) << name.toStdString();
            }
            for (const QString &name : {u"phpPicker"_s, u"nodePicker"_s, u"httpsSwitch"_s}) {
                EXPECT_FALSE(detail->findChild<QWidget *>(name)->isEnabled()) << name.toStdString();
            }
            EXPECT_TRUE(window.findChild<QAction *>(u"startSite"_s)->isEnabled()) << "a start saves nothing";
            QTest::mouseClick(bar->widgetForAction(window.findChild<QAction *>(u"removeSite"_s)),
                              Qt::LeftButton);
            EXPECT_EQ(home->sites().sites().size(), 1u);
        }
        EXPECT_EQ(test::readFile(home.root() + u"/sites.json"_s), c.file);
    }
}

// Beyond the Sites page, every control of the window that would save the site list is off over a
// list this version may not change, with the same sentence beside it: the Sharing page's Add Site
// (shown while no site is listed) and the site switches of the Xdebug and SPX pages (each saves a
// setting of the site). A request for the Add Site sheet that still arrives opens none.
TEST(SitesPageWindowOverARefusedList, OtherPagesOfferNoChangeAndSayWhy)
{
    // The site's switches on, so each would be offered to turn off without any extension installed.
    QByteArray switchedOn = newerSiteList;
    for (const char *field : {"debugEnabled", "profileEnabled", "spxEnabled"}) {
        const QByteArray key = QByteArray("\"") + field + "\": ";
        switchedOn.replace(key + "false", key + "true");
    }
    // Automatic debugging on: its switch and the breakpoint detection beneath it are offered.
    QByteArray automatic = switchedOn;
    automatic.replace("\"automaticDebugging\": false", "\"automaticDebugging\": true");
    struct Case
    {
        const char *name;
        QByteArray file;
        Destination page;
        int debuggerTool; ///< the Debugger page's tool (0 Xdebug, 1 SPX); -1 elsewhere
        std::vector<const char *> controls;
        std::vector<const char *> refusalLines;
    };
    const Case cases[] = {
        {"sharing, damaged",
         "{\"sites\": [",
         Destination::sharing,
         -1,
         {"sharingAddSite"},
         {"sharingRefusal"}},
        {"sharing, newer", newerSiteList, Destination::sharing, -1, {}, {}},
        {"xdebug, newer",
         switchedOn,
         Destination::debugger,
         0,
         {"debugToggle", "profileToggle"},
         {"debugRefusal", "profileRefusal"}},
        {"xdebug-automatic, newer",
         automatic,
         Destination::debugger,
         0,
         {"automaticDebugging", "detectBreakpoints"},
         {"debugRefusal"}},
        {"spx, newer", switchedOn, Destination::debugger, 1, {"spxToggle"}, {"spxRefusal"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        MessageBoxScript::script();
        test::ModelInHome home(test::ModelInHome::DataRootFiles{{{u"sites.json"_s, c.file}}});
        home.load();
        MainWindow window{&home.model()};
        window.resize(MainWindow::firstRunSize);
        window.show();
        home->viewState().setSelection(c.page);
        if (c.debuggerTool >= 0) {
            window.findChild<QComboBox *>(u"debuggerTool"_s)->setCurrentIndex(c.debuggerTool);
            QCoreApplication::processEvents(); // the new tool's page is shown by a queued call
        }
        const std::optional<QString> refusal = home->sites().changesRefusal();
        ASSERT_TRUE(refusal.has_value());
        for (const char *name : c.controls) {
            auto *control = window.findChild<QWidget *>(QString::fromLatin1(name));
            ASSERT_NE(control, nullptr) << name;
            EXPECT_TRUE(control->isVisible()) << name;
            EXPECT_FALSE(control->isEnabled()) << name;
            if (auto *button = qobject_cast<QAbstractButton *>(control); button && !button->isCheckable()) {
                QTest::mouseClick(button, Qt::LeftButton);
            }
        }
        for (const char *name : c.refusalLines) {
            auto *line = window.findChild<ErrorLine *>(QString::fromLatin1(name));
            if (line == nullptr) {
                ADD_FAILURE() << "no line " << name;
                continue;
            }
            EXPECT_TRUE(line->isVisible()) << name;
            EXPECT_EQ(line->message(), *refusal) << name;
        }
        if (c.refusalLines.empty()) {
            auto *line = window.findChild<ErrorLine *>(u"sharingRefusal"_s);
            EXPECT_TRUE(line == nullptr || !line->isVisible())
                << "a listed site is shared without changing the list";
        }
        test::saveScreenshot(window, u"sites"_s,
                             u"refused-"_s + QString::fromLatin1(c.name).replace(u", "_s, u"-"_s));
        EXPECT_FALSE(home->viewState().showAddSite());
        EXPECT_EQ(home->error(), std::nullopt);
        EXPECT_EQ(test::readFile(home.root() + u"/sites.json"_s), c.file);
    }
    MessageBoxScript::script();
    test::ModelInHome home(test::ModelInHome::DataRootFiles{{{u"sites.json"_s, "{\"sites\": ["}}});
    home.load();
    MainWindow window{&home.model()};
    window.show();
    home->viewState().setShowAddSite(true);
    QCoreApplication::processEvents();
    EXPECT_EQ(window.findChild<AddSiteSheet *>(), nullptr) << "an Add Site sheet over a refused list";
    EXPECT_FALSE(home->viewState().showAddSite());
}

} // namespace
} // namespace kiv
