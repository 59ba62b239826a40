// The saved connection's pane on the Services page of a real window, and against a real MariaDB:
// what it shows of the connection and its last check, the client address, removal and the
// hand-over to the wizard.
#include "app/views/databases/ExternalDatabaseDetail.h"
#include "app/model/AppDatabaseDiscovery.h"

#include <QApplication>
#include <QDesktopServices>
#include <QListView>
#include <QMenu>
#include <QTest>
#include <QToolButton>

#include <gtest/gtest.h>

#include "DatabaseViewTesting.h"
#include "ModelInHome.h"
#include "app/model/DatabaseOffer.h"
#include "app/shell/AreaContexts.h"
#include "app/shell/DestinationListModel.h"
#include "app/shell/MainWindow.h"
#include "app/support/BusyLine.h"
#include "app/support/MessageBoxes.h"
#include "app/support/RunLine.h"
#include "app/views/databases/DatabaseSiteSetupView.h"
#include "app/views/databases/ExternalDatabaseConnectView.h"
#include "core/externaldb/RealDatabaseServers.h"
#include "core/externaldb/connections/ExternalDatabaseManager.h"
#include "core/foundation/SyncWait.h"
#include "support/EventWait.h"

namespace kiv {
namespace {

using namespace Qt::StringLiterals;
using namespace std::chrono_literals;

ExternalDatabaseConnection connection(ServiceKind kind, QString host, std::int64_t port,
                                      std::optional<QString> socket = std::nullopt,
                                      std::optional<QString> database = std::nullopt)
{
    return ExternalDatabaseConnection::make(QUuid::createUuid(), u"Shop "_s + title(kind), kind,
                                            std::move(host), port, std::move(socket), u"shop"_s,
                                            std::move(database), u"Other"_s);
}

/// The pane the Services page of a real window shows for the selected saved connection.
struct ShownPane
{
    explicit ShownPane(const ExternalDatabaseConnection &saved)
    {
        home.load();
        syncWait(home->externalDatabases().save(saved, std::nullopt, false));
        window.resize(1180, 820);
        window.show();
        auto *sidebar = window.findChild<QListView *>(u"sidebar"_s);
        sidebar->setCurrentIndex(
            sidebar->model()->index(DestinationListModel::row(Destination::services), 0));
        home->viewState().setSelectedServiceID(saved.id);
    }
    ExternalDatabaseDetail *pane()
    {
        for (ExternalDatabaseDetail *detail : window.findChildren<ExternalDatabaseDetail *>()) {
            if (detail->isVisible()) {
                return detail;
            }
        }
        return nullptr;
    }

    test::ModelInHome home;
    MainWindow window{&home.model()};
};

TEST(ExternalDatabaseDetail, ShowsWhereTheServerListensAndBuildsAClientAddressWithoutAPassword)
{
    struct Case
    {
        const char *label;
        ExternalDatabaseConnection connection;
        QString server;
        bool socketNote;
        QString url;
    };
    const Case cases[] = {
        {"socket", connection(ServiceKind::mariaDB, u"localhost"_s, 3306, u"/run/mysqld/mysqld.sock"_s),
         u"/run/mysqld/mysqld.sock"_s, true, u"mysql://shop@localhost:3306"_s},
        {"ipv6", connection(ServiceKind::postgresql, u"::1"_s, 5432, std::nullopt, u"shop"_s),
         u"[::1]:5432"_s, false, u"postgresql://shop@[::1]:5432/shop"_s},
        {"no database", connection(ServiceKind::mariaDB, u"127.0.0.1"_s, 3307), u"127.0.0.1:3307"_s, false,
         u"mysql://shop@127.0.0.1:3307"_s},
    };
    test::ModelInHome home;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        ExternalDatabaseDetail pane(databaseSheetContextOf(home.model()), c.connection);
        pane.show();
        EXPECT_EQ(pane.findChild<QLabel *>(u"externalServer"_s)->text(), c.server);
        EXPECT_EQ(pane.findChild<QLabel *>(u"socketNote"_s)->isVisibleTo(&pane), c.socketNote);
        EXPECT_EQ(test::buttonNamed(pane, u"openExternalClient"_s)->isEnabled(), !c.socketNote);
        EXPECT_EQ(pane.findChild<QLabel *>(u"externalStatus"_s)->text(), u"Not checked in this session"_s);
        EXPECT_TRUE(test::shownTexts(pane).contains(
            u"Test the connection to see the databases available to this account."_s));
        EXPECT_FALSE(test::buttonNamed(pane, u"useForSite"_s)->isEnabled());
        EXPECT_EQ(ExternalDatabaseDetail::clientURL(c.connection)->toString(), c.url);
    }
}

TEST(ExternalDatabaseDetail, RemovalConfirmsThenSelectsTheNextConnectionAndManageHandsItToTheWizard)
{
    const ExternalDatabaseConnection first = connection(ServiceKind::mariaDB, u"127.0.0.1"_s, 3307);
    ShownPane shown(first);
    const ExternalDatabaseConnection second = connection(ServiceKind::postgresql, u"127.0.0.1"_s, 5499);
    syncWait(shown.home->externalDatabases().save(second, std::nullopt, false));
    ASSERT_NE(shown.pane(), nullptr);
    EXPECT_EQ(shown.pane()->connectionID(), first.id);
    test::saveScreenshot(*shown.pane(), u"databases"_s, u"external-detail-unchecked"_s);

    // "Manage in KIV…" asks the window for the wizard in import mode.
    QTest::mouseClick(test::buttonNamed(*shown.pane(), u"manageInKIV"_s), Qt::LeftButton);
    const DatabaseOffer &offer = shown.home->databaseDiscovery().databaseOffer();
    EXPECT_TRUE(offer.showConnectDatabase);
    EXPECT_TRUE(offer.forAdoption);
    EXPECT_EQ(offer.connectionDraft, first);
    ASSERT_TRUE(
        test::waitUntil([&] { return shown.window.findChild<ExternalDatabaseConnectView *>() != nullptr; }));
    auto *wizard = shown.window.findChild<ExternalDatabaseConnectView *>();
    wizard->reject();
    ASSERT_TRUE(test::waitUntil(
        [&] { return !shown.home->databaseDiscovery().databaseOffer().showConnectDatabase; }));

    MessageBoxScript::script();
    MessageBoxScript::answerNext(true);
    auto *actions = shown.pane()->findChild<QToolButton *>(u"connectionActions"_s);
    EXPECT_EQ(actions->accessibleName(), u"Connection Actions"_s);
    actions->menu()->findChild<QAction *>(u"removeExternalConnection"_s)->trigger();
    EXPECT_EQ(
        MessageBoxScript::takeShown(),
        QStringList{
            u"Remove this saved connection?: The database server, its databases, and your project files "
            u"stay untouched."_s});
    ASSERT_TRUE(test::waitUntil([&] { return shown.home->externalDatabases().connections().size() == 1; }));
    EXPECT_EQ(shown.home->viewState().selectedServiceID(), second.id);
    ASSERT_TRUE(test::waitUntil([&] { return shown.pane() && shown.pane()->connectionID() == second.id; }));
}

TEST(ExternalDatabaseDetailWithServer, ShowsTheLastCheckItsDatabasesAndOffersThemToASite)
{
    test::RealMariaDB server;
    ASSERT_TRUE(server.isReady());
    const ExternalDatabaseConnection saved = connection(ServiceKind::mariaDB, u"127.0.0.1"_s, server.port());
    ShownPane shown(saved);
    ExternalDatabaseManager &manager = shown.home->externalDatabases();
    ASSERT_NE(shown.pane(), nullptr);

    // A check elsewhere (the wizard's) is taken over with its databases.
    test::awaitWithin(manager.test(saved, test::awkwardPassword()), 60s);
    ExternalDatabaseDetail *pane = shown.pane();
    EXPECT_TRUE(
        pane->findChild<QLabel *>(u"externalStatus"_s)->text().startsWith(u"Last check succeeded · "_s));
    QApplication::processEvents();
    EXPECT_TRUE(test::shownTexts(*pane).contains(u"shop"_s));
    QPushButton *useForSite = test::buttonNamed(*pane, u"useForSite"_s);
    ASSERT_TRUE(useForSite->isEnabled());
    test::saveScreenshot(*pane, u"databases"_s, u"external-detail"_s);
    QTest::mouseClick(useForSite, Qt::LeftButton);
    auto *sheet = pane->findChild<DatabaseSiteSetupView *>();
    ASSERT_NE(sheet, nullptr);
    EXPECT_TRUE(sheet->isVisible());
    sheet->reject();

    // Test Connection checks again with the remembered password; the window at its first size.
    shown.window.resize(MainWindow::firstRunSize);
    QTest::mouseClick(test::buttonNamed(*pane, u"testExternalConnection"_s), Qt::LeftButton);
    EXPECT_FALSE(test::buttonNamed(*pane, u"testExternalConnection"_s)->isEnabled());
    // Under the actions, the check says what it does while it runs.
    BusyLine *checking = pane->findChild<RunLine *>(u"externalCheckProgress"_s)->progressLine();
    EXPECT_EQ(checking->text(), u"Checking connection…"_s);
    EXPECT_TRUE(checking->isVisibleTo(pane));
    // Said once: the status line leaves the check to the run line.
    EXPECT_FALSE(pane->findChild<QLabel *>(u"externalStatus"_s)->isVisibleTo(pane));
    test::saveScreenshot(*pane, u"databases"_s, u"external-detail-checking"_s);
    ASSERT_TRUE(test::waitUntil(
        [&] { return test::buttonNamed(*pane, u"testExternalConnection"_s)->isEnabled(); }, 60s));
    EXPECT_FALSE(checking->isVisibleTo(pane));
    EXPECT_TRUE(pane->findChild<QLabel *>(u"externalStatus"_s)->isVisibleTo(pane));
    EXPECT_TRUE(pane->findChild<QLabel *>(u"externalStatus"_s)->text().startsWith(u"Last check succeeded"_s));

    // A failed check: the hint again, and nothing to offer a site.
    EXPECT_THROW(test::awaitWithin(manager.test(saved, u"wrong"_s), 60s), std::exception);
    EXPECT_EQ(pane->findChild<QLabel *>(u"externalStatus"_s)->text(), u"Connection needs attention"_s);
    EXPECT_FALSE(test::buttonNamed(*pane, u"useForSite"_s)->isEnabled());
}

} // namespace
} // namespace kiv
