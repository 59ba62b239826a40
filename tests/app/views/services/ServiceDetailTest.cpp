// The detail pane of a stopped service on the Services page of a real main window, and the
// settings sheet it opens: the pane's start-with-KIV box and project snippet, what a start from
// the pane says while it waits for a server an earlier run left hung, and the sheet's Cancel and
// Save, each checked against the stored record and what the pane shows after.
#include <signal.h>

#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QClipboard>
#include <QDir>
#include <QFile>
#include <QLabel>
#include <QLineEdit>
#include <QListView>
#include <QProcess>
#include <QPushButton>
#include <QSpinBox>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QTest>
#include <QToolButton>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "ModelInHome.h"
#include "WidgetLookup.h"
#include "app/model/AppDatabaseDiscovery.h"
#include "app/shell/AreaContexts.h"
#include "app/shell/DestinationListModel.h"
#include "app/shell/MainWindow.h"
#include "app/support/BusyLine.h"
#include "app/support/CopyButton.h"
#include "app/support/ErrorLine.h"
#include "app/support/PageHeading.h"
#include "app/support/StatusBadge.h"
#include "app/views/services/ServiceDetail.h"
#include "app/views/services/ServiceSettingsSheet.h"
#include "core/foundation/OwnedCommandChildren.h"
#include "core/services/engines/ServiceRuntimeBinding.h"
#include "core/services/processes/ServiceServerRecord.h"
#include "core/services/registry/ServiceManager.h"
#include "support/EventWait.h"
#include "support/LoopbackPorts.h"

namespace kiv {
namespace {

using namespace Qt::StringLiterals;
using namespace std::chrono_literals;

class StoppedServiceOnPage : public testing::Test
{
protected:
    StoppedServiceOnPage()
    {
        home.load();
        home->databaseDiscovery().finishDatabaseOffer();
        home->viewState().setSelectedServiceID(cache.id);
        window.resize(1180, 820);
        window.show();
        auto *sidebar = window.findChild<QListView *>(u"sidebar"_s);
        sidebar->setCurrentIndex(
            sidebar->model()->index(DestinationListModel::row(Destination::services), 0));
        EXPECT_TRUE(test::waitUntil([&] { return detail() && detail()->isVisible(); }));
    }

    ServiceDetail *detail() const
    {
        return window.currentPage() ? window.currentPage()->findChild<ServiceDetail *>(u"serviceDetail"_s)
                                    : nullptr;
    }
    ServiceInstance stored() { return home->services().instances().front(); }
    ServiceSettingsSheet *openSettings()
    {
        test::find<QAction>(detail(), u"editService"_s)->trigger();
        ServiceSettingsSheet *sheet = nullptr;
        EXPECT_TRUE(test::waitUntil([&] {
            sheet = window.findChild<ServiceSettingsSheet *>(u"serviceSettingsSheet"_s);
            return sheet && sheet->isVisible();
        }));
        return sheet;
    }

    test::ModelInHome home;
    const ServiceInstance cache =
        home->services().create(ServiceKind::redis, u"cache"_s, 16379, u"Default"_s, false, u"kiv"_s);
    MainWindow window{&home.model()};
};

class ServiceDetailPane : public StoppedServiceOnPage
{};
class ServiceSettingsSheetFromDetail : public StoppedServiceOnPage
{};

TEST_F(ServiceDetailPane, SwitchesStartWithKIVAndCopiesTheProjectSnippet)
{
    ASSERT_NE(detail(), nullptr);
    EXPECT_EQ(detail()->findChild<PageHeading *>()->title(), u"cache"_s);
    EXPECT_EQ(test::find<StatusBadge>(detail(), u"serviceBadge"_s)->label(), u"Stopped"_s);
    for (const char *action : {"editService", "removeService", "trashService"}) {
        SCOPED_TRACE(action);
        EXPECT_TRUE(test::find<QAction>(detail(), QString::fromLatin1(action))->isEnabled())
            << "a stopped service";
    }

    auto *autoStart = test::find<QCheckBox>(detail(), u"serviceAutoStart"_s);
    for (const bool on : {true, false}) {
        SCOPED_TRACE(on);
        autoStart->click();
        EXPECT_EQ(stored().autoStart, on);
        EXPECT_EQ(autoStart->isChecked(), on);
    }

    auto *snippet = test::find<QLabel>(detail(), u"environmentSnippet"_s);
    EXPECT_FALSE(snippet->isVisible()) << "folded until asked for";
    test::find<QToolButton>(detail(), u"projectConfiguration"_s)->click();
    ASSERT_TRUE(snippet->isVisible());
    EXPECT_TRUE(snippet->text().contains(u"REDIS_PORT=16379"_s)) << snippet->text().toStdString();
    QApplication::clipboard()->clear();
    QTest::mouseClick(test::find<CopyButton>(detail(), u"copyEnvironmentSnippet"_s), Qt::LeftButton);
    EXPECT_EQ(QApplication::clipboard()->text(), snippet->text());
}

// A server that an earlier run of KIV left running and that ignores the request to stop holds a
// start from the pane for up to its grace: the pane says what the start waits for while it waits,
// and once the server is gone the start's own end (here another program's hold on the port)
// takes that line's place.
TEST_F(ServiceDetailPane, AStartSaysWhileItWaitsForAHungServerAnEarlierRunLeft)
{
    QTcpServer listener;
    ASSERT_TRUE(listener.listen(QHostAddress::LocalHost, test::freeLoopbackPort()));
    ServiceManager &services = home->services();
    const ServiceInstance queue =
        services.create(ServiceKind::redis, u"queue"_s, listener.serverPort(), u"Default"_s, false, u"kiv"_s);
    home->viewState().setSelectedServiceID(queue.id);
    // The first service's pane is only hidden until it goes: the shown one is this service's.
    ServiceDetail *pane = nullptr;
    ASSERT_TRUE(test::waitUntil([&] {
        for (ServiceDetail *each : window.findChildren<ServiceDetail *>(u"serviceDetail"_s)) {
            if (each->instanceID() == queue.id && each->isVisible()) {
                pane = each;
            }
        }
        return pane != nullptr;
    }));

    // The leftover: the program the service is set to run (as KIV records a server program found
    // on the machine), working in the service's data folder, that ignores SIGTERM, with the record
    // KIV writes for a server it launched.
    const QString folder = services.directory(queue);
    const QString data = folder + u"/data"_s;
    ASSERT_TRUE(QDir().mkpath(data));
    QTemporaryDir programs;
    const QString program = programs.filePath(u"redis-server"_s);
    ASSERT_TRUE(QFile::copy(u"/bin/sleep"_s, program));
    ASSERT_TRUE(QFile::setPermissions(program, QFileDevice::ReadOwner | QFileDevice::ExeOwner));
    ServiceRuntimeRecordStore::write(nlohmann::json(ServiceRuntimeBinding{.packageID = std::nullopt,
                                                                          .kind = ServiceKind::redis,
                                                                          .version = u"7.0"_s,
                                                                          .compatibilityLine = u"7.0"_s,
                                                                          .legacyExecutable = program,
                                                                          .legacySHA256 = std::nullopt}),
                                     ServiceRuntimeRecordStore::bindingName, folder);
    QProcess hung;
    hung.setWorkingDirectory(data);
    hung.setChildProcessModifier([] { ::signal(SIGTERM, SIG_IGN); });
    hung.start(program, {u"300"_s});
    ASSERT_TRUE(hung.waitForStarted());
    const auto pid = static_cast<std::int32_t>(hung.processId());
    const std::optional<OwnedCommandChildren::ProcessEntry> entry = OwnedCommandChildren::processEntry(pid);
    ASSERT_TRUE(entry);
    ServiceServerRecord::write(folder, {.process = entry->identity, .dataFolder = data});

    QTest::mouseClick(test::find<QPushButton>(pane, u"serviceRun"_s), Qt::LeftButton);
    auto *progress = test::find<BusyLine>(pane, u"serviceProgress"_s);
    const QString waiting =
        u"Waiting up to 30 seconds for the Redis server (PID %1) that an earlier run of KIV "
        u"left running to stop."_s.arg(pid);
    ASSERT_TRUE(test::waitUntil([&] { return progress->isVisible() && progress->text() == waiting; }, 20s))
        << progress->text().toStdString();
    EXPECT_EQ(services.status(queue.id).phase, ServiceStatus::Phase::starting);
    EXPECT_EQ(hung.state(), QProcess::Running) << "it ignored the request to stop";
    // The sentence fits the pane at the window's first size, so the pane's controls stay in view.
    const int wide = pane->width();
    window.resize(MainWindow::firstRunSize);
    ASSERT_TRUE(test::waitUntil([&] { return pane->width() < wide; }));
    const QWidget *actions = test::find<QWidget>(pane, u"serviceActions"_s);
    EXPECT_LE(actions->mapTo(pane, QPoint(actions->width(), 0)).x(), pane->width());
    test::saveScreenshot(window, u"services"_s, u"service-waiting-for-leftover"_s);
    {
        // A pane opened while the start waits reads what it waits for from the manager.
        ServiceDetail opened(servicesContextOf(home.model()), queue.id);
        EXPECT_EQ(test::find<BusyLine>(&opened, u"serviceProgress"_s)->text(), waiting);
    }

    // The server ends (as after its grace KIV would end it): the start goes on to its own end.
    hung.kill();
    ASSERT_TRUE(test::waitUntil(
        [&] { return services.status(queue.id).phase != ServiceStatus::Phase::starting; }, 60s));
    const QString failure =
        u"Port %1 is already in use. KIV left the existing process untouched."_s.arg(listener.serverPort());
    EXPECT_EQ(services.status(queue.id).message, failure);
    EXPECT_EQ(test::find<ErrorLine>(pane, u"serviceFailure"_s)->message(), failure);
    EXPECT_FALSE(progress->isVisible());
    EXPECT_FALSE(services.startWait(queue.id));
}

TEST_F(ServiceSettingsSheetFromDetail, CancelKeepsTheRecordAndSaveStoresWhatWasTypedForThePaneToShow)
{
    ServiceSettingsSheet *sheet = openSettings();
    ASSERT_NE(sheet, nullptr);
    EXPECT_EQ(sheet->findChild<QLineEdit *>(u"serviceName"_s)->text(), u"cache"_s);
    EXPECT_EQ(sheet->findChild<QSpinBox *>(u"servicePort"_s)->value(), 16379);
    EXPECT_TRUE(sheet->findChild<QSpinBox *>(u"servicePort"_s)->isEnabled()) << "a stopped service can move";
    sheet->findChild<QLineEdit *>(u"serviceName"_s)->setText(u"sessions"_s);
    QTest::mouseClick(sheet->findChild<QPushButton *>(u"cancelServiceSettings"_s), Qt::LeftButton);
    ASSERT_TRUE(test::waitUntil([&] { return !sheet->isVisible(); }));
    EXPECT_EQ(stored(), cache) << "nothing stored on Cancel";

    sheet = openSettings();
    ASSERT_NE(sheet, nullptr);
    EXPECT_EQ(sheet->findChild<QLineEdit *>(u"serviceName"_s)->text(), u"cache"_s) << "a fresh sheet";
    auto *name = sheet->findChild<QLineEdit *>(u"serviceName"_s);
    name->selectAll();
    QTest::keyClicks(name, u"sessions"_s);
    sheet->findChild<QCheckBox *>(u"serviceSettingsAutoStart"_s)->click();
    QTest::mouseClick(sheet->findChild<QPushButton *>(u"saveServiceSettings"_s), Qt::LeftButton);
    ASSERT_TRUE(test::waitUntil([&] { return !sheet->isVisible(); }));
    EXPECT_EQ(stored().name, u"sessions"_s);
    EXPECT_TRUE(stored().autoStart);
    EXPECT_EQ(stored().port, 16379);
    ASSERT_TRUE(test::waitUntil(
        [&] { return detail() && detail()->findChild<PageHeading *>()->title() == u"sessions"_s; }));
    EXPECT_TRUE(test::find<QCheckBox>(detail(), u"serviceAutoStart"_s)->isChecked());
}

} // namespace
} // namespace kiv
