// The window's shell: the sidebar and its shortcuts reach every page, the menus carry the
// standard commands, the error banner shows the model's sentence until dismissed, the window's
// layout and page come back at the next launch, and Add Site and Park a Folder reach the model.
#include "app/model/AppDatabaseDiscovery.h"
#include "app/shell/MainWindow.h"

#include <QAction>
#include <QDir>
#include <QGuiApplication>
#include <QIcon>
#include <QListView>
#include <QMenuBar>
#include <QPushButton>
#include <QScreen>
#include <QSignalSpy>
#include <QSplitter>
#include <QStackedWidget>
#include <QTest>
#include <QToolButton>

#include <gtest/gtest.h>

#include "ModelInHome.h"
#include "app/model/DatabaseOffer.h"
#include "app/shell/ErrorBanner.h"
#include "app/support/FileDialogs.h"
#include "app/views/activity/ActivityPage.h"
#include "app/views/databases/ExternalDatabaseConnectView.h"
#include "app/views/runtimes/RuntimesPage.h"
#include "app/views/services/ServicesView.h"
#include "app/views/sites/SitesPage.h"
#include "core/externaldb/adoption/ExternalDatabaseAdoptionStore.h"
#include "core/foundation/KIVPaths.h"
#include "core/sites/SiteManager.h"
#include "platform/defaults/UserDefaults.h"
#include "support/EventWait.h"

namespace kiv {
namespace {

using namespace Qt::StringLiterals;

QStringList menuTitles(const QMainWindow &window)
{
    QStringList titles;
    for (const QAction *menu : window.menuBar()->actions()) {
        titles << QString(menu->text()).remove(QLatin1Char('&'));
    }
    return titles;
}

TEST(MainWindowShell, SidebarShortcutsAndMenusReachEveryPage)
{
    test::ModelInHome home;
    MainWindow window(&home.model());
    window.show();
    window.activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&window));
    EXPECT_EQ(menuTitles(window), (QStringList{u"File"_s, u"Edit"_s, u"View"_s, u"Window"_s, u"Help"_s}));
    auto *sidebar = window.findChild<QListView *>(u"sidebar"_s);
    ASSERT_NE(sidebar, nullptr);
    ASSERT_EQ(sidebar->model()->rowCount(), static_cast<int>(Destinations::all().size()));
    auto *pages = window.findChild<QStackedWidget *>(u"pages"_s);
    for (const Destination destination : Destinations::all()) {
        const QString title = Destinations::title(destination);
        SCOPED_TRACE(title.toStdString());
        const int row = static_cast<int>(destination);
        EXPECT_EQ(sidebar->model()->index(row, 0).data().toString(), title);
        EXPECT_FALSE(sidebar->model()->index(row, 0).data(Qt::DecorationRole).value<QIcon>().isNull());
        if (const std::optional<QChar> digit = Destinations::shortcut(destination)) {
            QTest::keyClick(&window, digit->toLatin1(), Qt::ControlModifier);
        } else {
            sidebar->setCurrentIndex(sidebar->model()->index(row, 0));
        }
        EXPECT_EQ(home->viewState().selection(), destination);
        EXPECT_EQ(sidebar->currentIndex().row(), row);
        EXPECT_EQ(pages->currentWidget(), window.page(destination));
        QWidget *shown = window.page(destination);
        switch (destination) {
        case Destination::sites:
            EXPECT_NE(qobject_cast<SitesPage *>(shown), nullptr);
            break;
        case Destination::activity:
            EXPECT_NE(qobject_cast<ActivityPage *>(shown), nullptr);
            break;
        case Destination::services:
            EXPECT_NE(qobject_cast<ServicesView *>(shown), nullptr);
            break;
        case Destination::php:
        case Destination::node:
        case Destination::bun: {
            const auto *runtimes = qobject_cast<RuntimesPage *>(shown);
            ASSERT_NE(runtimes, nullptr);
            EXPECT_EQ(runtimes->family(), destination == Destination::php    ? RuntimeFamily::php
                                          : destination == Destination::node ? RuntimeFamily::node
                                                                             : RuntimeFamily::bun);
            break;
        }
        default:
            break;
        }
    }

    auto *refresh = window.findChild<QAction *>(u"refreshEnvironmentAction"_s);
    ASSERT_NE(refresh, nullptr);
    EXPECT_EQ(refresh->text(), u"Refresh Environment"_s);
    QSignalSpy refreshed(&home.model(), &AppModel::refreshFinished);
    refresh->trigger();
    EXPECT_TRUE(test::waitUntil([&] { return refreshed.count() == 1; }, std::chrono::seconds(120)));
    EXPECT_TRUE(home->didLoad());
    auto *quit = window.findChild<QAction *>(u"quitAction"_s);
    ASSERT_NE(quit, nullptr);
    EXPECT_EQ(quit->shortcut(), QKeySequence(u"Ctrl+Q"_s));
    // The Services page looked for database servers of other tools when it showed; what it found
    // on this machine may be offered in a sheet, which would take the shortcut.
    ASSERT_TRUE(
        test::waitUntil([&] { return !home->databaseAdoption().isScanning(); }, std::chrono::seconds(60)));
    if (auto *offer = window.findChild<ExternalDatabaseConnectView *>(); offer && offer->isVisible()) {
        offer->reject();
    }
    ASSERT_TRUE(
        test::waitUntil([&] { return !home->databaseDiscovery().databaseOffer().showConnectDatabase; }));
    window.activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&window));
    QSignalSpy quitting(&window, &MainWindow::quitRequested);
    QTest::keyClick(&window, Qt::Key_Q, Qt::ControlModifier);
    EXPECT_EQ(quitting.count(), 1);
}

TEST(MainWindowShell, ErrorBannerShowsTheSentenceUntilDismissed)
{
    test::ModelInHome home;
    MainWindow window(&home.model());
    window.show();
    auto *banner = window.findChild<ErrorBanner *>();
    ASSERT_NE(banner, nullptr);
    EXPECT_FALSE(banner->isVisible());
    home->setError(u"Port 8080 is in use by another program."_s);
    EXPECT_TRUE(banner->isVisible());
    EXPECT_EQ(banner->message(), u"Port 8080 is in use by another program."_s);
    QTest::mouseClick(banner->findChild<QToolButton *>(u"dismissError"_s), Qt::LeftButton);
    EXPECT_FALSE(home->error().has_value());
    EXPECT_FALSE(banner->isVisible());
}

TEST(MainWindowShell, TheNextWindowComesBackWithTheSizeSplitterAndPageOfTheLast)
{
    test::ModelInHome home;
    {
        MainWindow window(&home.model());
        window.show();
        window.resize(1111, 707);
        auto *splitter = window.findChild<QSplitter *>(u"mainSplitter"_s);
        splitter->setSizes({240, 871});
        home->viewState().setSelection(Destination::activity);
        window.close();
    }
    MainWindow window(&home.model());
    window.show();
    EXPECT_EQ(window.size(), QSize(1111, 707));
    EXPECT_EQ(window.findChild<QSplitter *>(u"mainSplitter"_s)->sizes().constFirst(), 240);
    EXPECT_EQ(window.findChild<QListView *>(u"sidebar"_s)->currentIndex().row(),
              static_cast<int>(Destination::activity));
}

TEST(MainWindowShell, TheWindowComesBackWhereItWasLaunchAfterLaunch)
{
    // Without a window manager a window has no frame, so a placement kept by the frame moves the
    // window by the frame it is assumed to have at every launch; at the screen's top edge too.
    const QRect placements[] = {{0, 0, 1120, 720}, {130, 90, 1000, 700}};
    for (const QRect &placed : placements) {
        SCOPED_TRACE(placed.y());
        test::ModelInHome home;
        QRect first;
        {
            MainWindow window(&home.model());
            window.setGeometry(placed);
            window.show();
            ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
            first = window.geometry(); // where the platform put it
            window.close();
        }
        for (int launch = 1; launch <= 3; ++launch) {
            SCOPED_TRACE(launch);
            MainWindow window(&home.model());
            window.show();
            ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
            EXPECT_EQ(window.geometry(), first);
            window.close();
        }
    }
}

TEST(MainWindowShell, AWindowStoredOnABiggerScreenOrAtItsEdgeOpensWhollyOnThisOne)
{
    const QRect screen = QGuiApplication::primaryScreen()->availableGeometry();
    struct Case
    {
        const char *label;
        QRect stored;
    };
    const Case cases[] = {
        {"bigger than the screen", {0, 0, screen.width() + 560, screen.height() + 340}},
        {"hanging over the right and bottom edges", {screen.right() - 400, screen.bottom() - 300, 980, 650}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        test::ModelInHome home;
        const QRect &r = c.stored;
        home->defaults().setValue(u"mainWindowGeometry"_s,
                                  u"%1,%2,%3,%4"_s.arg(r.x()).arg(r.y()).arg(r.width()).arg(r.height()));
        MainWindow window(&home.model());
        window.show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
        // The client area is placed; the frame the platform draws around it may reach past it.
        const QRect client = window.geometry();
        const QRect frame = window.frameGeometry();
        const QMargins margins(client.left() - frame.left(), client.top() - frame.top(),
                               frame.right() - client.right(), frame.bottom() - client.bottom());
        EXPECT_TRUE(screen.marginsAdded(margins).contains(client))
            << client.x() << "," << client.y() << " " << client.width() << "x" << client.height();
        EXPECT_EQ(window.size(), c.stored.size().boundedTo(screen.size()));
        window.close();
    }
}

TEST(MainWindowShell, AddSiteAndParkAFolderAskForTheFolderAndHandItToTheModel)
{
    test::ModelInHome home;
    test::writeFile(home.filePath(u"projects/shop/index.html"_s), "shop");
    test::writeFile(home.filePath(u"parked/blog/index.html"_s), "blog");
    MainWindow window(&home.model());
    window.show();
    FileDialogScript::script();
    // The add-site sheet's "Choose Folder…" asks for the folder.
    const auto chooseFolder = [&window] {
        window.findChild<QAction *>(u"addSiteAction"_s)->trigger();
        QWidget *sheet = nullptr;
        ASSERT_TRUE(test::waitUntil([&] {
            for (QWidget *shown : window.findChildren<QWidget *>(u"addSiteSheet"_s)) {
                sheet = shown->isVisible() ? shown : sheet;
            }
            return sheet != nullptr;
        }));
        QTest::mouseClick(sheet->findChild<QPushButton *>(u"addSitePrimary"_s), Qt::LeftButton);
    };
    FileDialogScript::answerNext(std::nullopt);
    chooseFolder();
    ASSERT_TRUE(test::waitUntil([&] { return !home->viewState().showAddSite(); }));
    EXPECT_TRUE(home->sites().sites().empty()) << "a cancelled panel adds nothing";

    FileDialogScript::answerNext(home.filePath(u"projects/shop"_s));
    chooseFolder();
    // Listed at once, selected and recorded once its save is durable.
    ASSERT_TRUE(test::waitUntil(
        [&] { return !home->sites().sites().empty() && home->viewState().selectedSiteID().has_value(); }));
    EXPECT_FALSE(home->viewState().showAddSite());
    EXPECT_EQ(home->sites().sites().front().name, u"shop"_s);
    EXPECT_EQ(home->viewState().selectedSiteID(), home->sites().sites().front().id);
    EXPECT_EQ(home->activity().front().text, u"Added shop"_s);

    // The panels open in the projects folder once it exists, else in the home folder; never in
    // the folder KIV was started from.
    QDir().mkpath(KIVPaths::projects());
    FileDialogScript::answerNext(home.filePath(u"parked"_s));
    window.findChild<QAction *>(u"parkFolderAction"_s)->trigger();
    ASSERT_TRUE(test::waitUntil([&] { return home->sites().parkedDirectories().size() == 1; },
                                std::chrono::seconds(60)));
    const std::vector<FileRequest> requests = FileDialogScript::takeRequests();
    ASSERT_EQ(requests.size(), 3U);
    EXPECT_EQ(requests[0].prompt, u"Add Site"_s);
    EXPECT_EQ(requests[0].message, u"Choose a Laravel, PHP, Node.js, or static website."_s);
    EXPECT_EQ(requests[0].title, u"Add Site"_s);
    EXPECT_EQ(requests[0].startFolder, QDir::homePath());
    EXPECT_NE(QDir::homePath(), QDir::currentPath());
    EXPECT_EQ(requests[2].prompt, u"Add Folder"_s);
    EXPECT_EQ(requests[2].startFolder, KIVPaths::projects());
}

} // namespace
} // namespace kiv
