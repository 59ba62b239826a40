// The Services page in a real window against a real Redis from the signed local origin: the
// add-service sheet installs, registers and starts it until it answers PING, the detail shows how
// to connect, the list's run button stops and starts it, the settings sheet moves it to another
// port, and the trash sheet moves its folder to the desktop trash where it can be restored.
#include "app/views/services/ServicesView.h"

#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QDir>
#include <QFile>
#include <QLabel>
#include <QLineEdit>
#include <QListView>
#include <QProcess>
#include <QPushButton>
#include <QSpinBox>
#include <QTemporaryDir>
#include <QTest>
#include <QToolButton>
#include <QTreeView>

#include <gtest/gtest.h>

#include "ModelInHome.h"
#include "WidgetLookup.h"
#include "app/shell/AreaContexts.h"
#include "app/shell/DestinationListModel.h"
#include "app/shell/MainWindow.h"
#include "app/support/ErrorLine.h"
#include "app/support/MessageBoxes.h"
#include "app/support/StatusBadge.h"
#include "app/views/services/AddServiceSheet.h"
#include "app/views/services/ServiceInstallationStatus.h"
#include "app/views/services/ServiceListModel.h"
#include "app/views/services/ServiceSettingsSheet.h"
#include "app/views/services/ServiceTrashSheet.h"
#include "core/services/registry/ServiceManager.h"
#include "package-kit/LoopbackPackageOrigin.h"
#include "package-kit/ServicePackageFixture.h"
#include "package-kit/TestSigningKey.h"
#include "support/EventWait.h"
#include "support/TestEnvironment.h"

namespace kiv {
namespace {

using namespace Qt::StringLiterals;
using namespace std::chrono_literals;
namespace Fixture = test::ServicePackageFixture;

QByteArray ping(int port)
{
    QProcess client;
    client.start(u"redis-cli"_s, {u"-p"_s, QString::number(port), u"PING"_s});
    client.waitForFinished(30'000);
    return client.readAllStandardOutput().trimmed();
}

class ServicesPageWindow : public testing::Test
{
protected:
    ServicesPageWindow()
    {
        MessageBoxScript::script();
        Fixture::publish(origin, Fixture::redis());
        Fixture::publishCatalogue(origin, key, {Fixture::redis().package});
        home.load();
        window.resize(MainWindow::firstRunSize);
        window.show();
        window.activateWindow();
        EXPECT_TRUE(QTest::qWaitForWindowActive(&window));
    }

    /// Opens the page as a user does: its row in the sidebar.
    void openThroughSidebar()
    {
        auto *sidebar = window.findChild<QListView *>(u"sidebar"_s);
        sidebar->setCurrentIndex(
            sidebar->model()->index(DestinationListModel::row(Destination::services), 0));
    }
    QAction *action(const QString &name) { return window.findChild<QAction *>(name); }
    ServiceInstance only() { return home->services().instances().front(); }
    void stopFromList()
    {
        QTest::mouseClick(runButton(), Qt::LeftButton);
        ASSERT_TRUE(test::waitUntil([&] { return runButton()->text() == u"Start"_s; }, 30s));
    }
    QPushButton *runButton()
    {
        auto *list = window.findChild<QTreeView *>(u"serviceList"_s);
        const QModelIndex managed = list->model()->index(0, 0);
        return qobject_cast<QPushButton *>(
            list->indexWidget(list->model()->index(0, ServiceListModel::runColumn, managed)));
    }

    QTemporaryDir served;
    test::LoopbackPackageOrigin origin{served.path()};
    test::TestSigningKey key;
    test::ModelInHome home{PackageSource{.origin = origin.origin(), .publicKey = key.publicKey()},
                           origin.sessionConfiguration()};
    MainWindow window{&home.model()};
};

/// On a fresh home the sheet opens before the catalogue was read: its versions follow the
/// catalogue once its own check ends, so no built-in version without a package stays offered.
TEST_F(ServicesPageWindow, TheAddSheetsVersionsFollowTheCatalogueOnFirstOpen)
{
    AddServiceSheet sheet(addServiceContextOf(home.model()), &window);
    sheet.show();
    auto *versions = sheet.findChild<QComboBox *>(u"serviceVersion"_s);
    const auto offered = [versions] {
        QStringList values;
        for (int row = 0; row < versions->count(); ++row) {
            values << versions->itemData(row).toString();
        }
        return values;
    };
    ASSERT_TRUE(test::waitUntil([&] { return !home->services().isCheckingRuntimeUpdates(); }, 30s));
    const QStringList catalogue = home->services().availableVersions(ServiceKind::redis);
    ASSERT_FALSE(catalogue.contains(u"8.10"_s)) << catalogue.join(u", "_s).toStdString();
    EXPECT_TRUE(test::waitUntil([&] { return offered() == catalogue; }))
        << offered().join(u", "_s).toStdString();
    EXPECT_EQ(versions->currentData().toString(), u"Default"_s);
}

TEST_F(ServicesPageWindow, ARedisAddedFromTheSheetRunsStopsMovesPortAndGoesToTheTrash)
{
    openThroughSidebar();
    ASSERT_NE(test::shown<QWidget>(u"servicesPage"_s), nullptr);
    EXPECT_NE(test::shown<QWidget>(u"noServices"_s), nullptr) << "no service yet: the empty state";
    QTest::mouseClick(test::shown<QPushButton>(u"addFirstService"_s), Qt::LeftButton);
    ASSERT_TRUE(
        test::waitUntil([&] { return test::shown<AddServiceSheet>(u"addServiceSheet"_s) != nullptr; }));
    auto *sheet = test::shown<AddServiceSheet>(u"addServiceSheet"_s);
    auto *port = sheet->findChild<QSpinBox *>(u"servicePort"_s);
    auto *add = sheet->findChild<QPushButton *>(u"addAndStartService"_s);
    EXPECT_EQ(port->value(), 6379);
    EXPECT_EQ(sheet->findChild<QComboBox *>(u"serviceVersion"_s)->currentText(), u"Current"_s);
    EXPECT_FALSE(add->isEnabled()) << "until the first port check answers";
    // Another service or test may take 6379 or the sheet's next suggestion at any moment: a port
    // chosen free by the test keeps clear of both.
    port->setValue(test::freeLoopbackPort());
    sheet->findChild<QLineEdit *>(u"serviceName"_s)->setText(u"cache"_s);
    ASSERT_TRUE(test::waitUntil([&] { return add->isEnabled(); }));
    test::saveScreenshot(*sheet, u"services"_s, u"add-service-sheet"_s);
    QTest::mouseClick(add, Qt::LeftButton);
    // While it installs, registers and starts, the sheet shows the manager's work and cannot start
    // it twice.
    auto *status = sheet->findChild<ServiceInstallationStatus *>(u"serviceInstallationStatus"_s);
    EXPECT_TRUE(status->isVisible());
    EXPECT_FALSE(status->text().isEmpty());
    EXPECT_EQ(add->text(), u"Adding Service…"_s);
    EXPECT_FALSE(add->isEnabled());
    EXPECT_FALSE(sheet->findChild<QLineEdit *>(u"serviceName"_s)->isEnabled());
    ASSERT_TRUE(
        test::waitUntil([&] { return test::shown<AddServiceSheet>(u"addServiceSheet"_s) == nullptr; }, 240s))
        << home->error().value_or(u""_s).toStdString();
    ASSERT_EQ(home->services().instances().size(), 1U) << home->error().value_or(u""_s).toStdString();
    const ServiceInstance redis = only();
    EXPECT_EQ(redis.name, u"cache"_s);
    ASSERT_TRUE(home->services().status(redis.id).isRunning()) << home->error().value_or(u""_s).toStdString();
    EXPECT_EQ(ping(redis.port), "PONG");
    EXPECT_EQ(home->viewState().selectedServiceID(), redis.id);
    EXPECT_EQ(home->activity().front().text, u"Added and started cache"_s);

    // The detail shows how to connect.
    ASSERT_TRUE(test::waitUntil([&] { return test::shown<QLabel>(u"connectionPort"_s) != nullptr; }));
    EXPECT_EQ(test::shown<QLabel>(u"connectionPort"_s)->text(), QString::number(redis.port));
    EXPECT_EQ(test::shown<QLabel>(u"connectionURL"_s)->text(), home->services().connectionURL(redis));
    EXPECT_TRUE(test::shown<QLabel>(u"connectionURL"_s)->text().contains(QString::number(redis.port)));
    test::shown<QToolButton>(u"projectConfiguration"_s)->click();
    auto *snippet = test::shown<QLabel>(u"environmentSnippet"_s);
    ASSERT_NE(snippet, nullptr);
    EXPECT_TRUE(snippet->text().contains(u"REDIS_PORT=%1"_s.arg(redis.port)))
        << snippet->text().toStdString();
    EXPECT_EQ(test::shown<StatusBadge>(u"serviceBadge"_s)->label(), u"Running"_s);
    test::saveScreenshot(window, u"services"_s, u"services-page"_s);

    // Stop and start from the list's run button.
    ASSERT_NE(runButton(), nullptr);
    EXPECT_EQ(runButton()->text(), u"Stop"_s);
    QTest::mouseClick(runButton(), Qt::LeftButton);
    ASSERT_TRUE(test::waitUntil([&] { return runButton()->text() == u"Start"_s; }, 30s));
    EXPECT_NE(ping(redis.port), "PONG");
    EXPECT_EQ(home->activity().front().text, u"Stopped cache"_s);
    QTest::mouseClick(runButton(), Qt::LeftButton);
    ASSERT_TRUE(test::waitUntil([&] { return home->services().status(redis.id).isRunning(); }, 60s))
        << home->error().value_or(u""_s).toStdString();
    EXPECT_TRUE(test::waitUntil([&] { return home->activity().front().text == u"Started cache"_s; }));
    EXPECT_EQ(ping(redis.port), "PONG");

    // The settings sheet: the port is locked while Redis runs; stopped, it moves to a new one.
    action(u"editService"_s)->trigger();
    auto *settings = test::shown<ServiceSettingsSheet>(u"serviceSettingsSheet"_s);
    ASSERT_NE(settings, nullptr);
    EXPECT_FALSE(settings->findChild<QSpinBox *>(u"servicePort"_s)->isEnabled());
    settings->reject();
    stopFromList();
    action(u"editService"_s)->trigger();
    settings = test::shown<ServiceSettingsSheet>(u"serviceSettingsSheet"_s);
    auto *settingsPort = settings->findChild<QSpinBox *>(u"servicePort"_s);
    ASSERT_TRUE(settingsPort->isEnabled());
    const int moved = test::freeLoopbackPort();
    settingsPort->setValue(1023);
    QTest::mouseClick(settings->findChild<QPushButton *>(u"saveServiceSettings"_s), Qt::LeftButton);
    EXPECT_EQ(settings->findChild<ErrorLine *>(u"serviceSettingsError"_s)->message(),
              u"Enter a name and a port from 1024 to 65534."_s);
    EXPECT_EQ(settingsPort->value(), 1023) << "what was typed stays";
    test::saveScreenshot(*settings, u"services"_s, u"service-settings-sheet"_s);
    settingsPort->setValue(moved);
    QTest::mouseClick(settings->findChild<QPushButton *>(u"saveServiceSettings"_s), Qt::LeftButton);
    ASSERT_TRUE(test::waitUntil(
        [&] { return test::shown<ServiceSettingsSheet>(u"serviceSettingsSheet"_s) == nullptr; }));
    EXPECT_EQ(only().port, moved);
    QTest::mouseClick(runButton(), Qt::LeftButton);
    ASSERT_TRUE(test::waitUntil([&] { return home->services().status(redis.id).isRunning(); }, 60s))
        << home->error().value_or(u""_s).toStdString();
    EXPECT_EQ(ping(moved), "PONG");

    // The trash sheet refuses a running service, then moves the stopped one's folder.
    EXPECT_FALSE(action(u"trashService"_s)->isEnabled());
    {
        ServiceTrashSheet refused(home->runner(), home->services(), only(), &window);
        refused.open();
        auto *refusal = refused.findChild<ErrorLine *>(u"trashError"_s);
        ASSERT_TRUE(test::waitUntil([&] { return !refusal->message().isEmpty(); }));
        EXPECT_FALSE(refused.findChild<QPushButton *>(u"moveToTrash"_s)->isEnabled());
        EXPECT_TRUE(refused.findChild<QPushButton *>(u"cancelTrash"_s)->isEnabled());
    }
    stopFromList();
    const QString folder = home->services().directory(only());
    action(u"trashService"_s)->trigger();
    auto *trash = test::shown<ServiceTrashSheet>(u"serviceTrashSheet"_s);
    ASSERT_NE(trash, nullptr);
    auto *move = trash->findChild<QPushButton *>(u"moveToTrash"_s);
    ASSERT_TRUE(test::waitUntil([&] { return move->isEnabled(); }, 30s));
    EXPECT_EQ(trash->findChild<QLabel *>(u"planFolder"_s)->text(), folder);
    EXPECT_EQ(trash->findChild<QLabel *>(u"planKind"_s)->text(), u"Redis"_s);
    test::saveScreenshot(*trash, u"services"_s, u"service-trash-sheet"_s);
    QTest::mouseClick(move, Qt::LeftButton);
    ASSERT_TRUE(test::waitUntil([&] { return home->services().instances().empty(); }, 30s));
    EXPECT_TRUE(
        test::waitUntil([&] { return test::shown<ServiceTrashSheet>(u"serviceTrashSheet"_s) == nullptr; }));
    EXPECT_EQ(home->activity().front().text, u"Moved cache to Trash"_s);
    EXPECT_FALSE(QFile::exists(folder));
    const QString trashFolder = home.filePath(u".local/share/Trash"_s);
    const QString name = QDir(folder).dirName();
    EXPECT_TRUE(QFile::exists(trashFolder + u"/files/"_s + name));
    QFile info(trashFolder + u"/info/"_s + name + u".trashinfo"_s);
    ASSERT_TRUE(info.open(QIODevice::ReadOnly)) << "the desktop can restore it from its record";
    EXPECT_TRUE(info.readAll().contains("Path="));
    EXPECT_EQ(home->viewState().selectedServiceID(), std::nullopt);
    EXPECT_NE(test::shown<QWidget>(u"noServices"_s), nullptr);
}

} // namespace
} // namespace kiv
