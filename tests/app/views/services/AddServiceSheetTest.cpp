// The add-service sheet opened from the empty Services page of a real main window: Cancel adds
// nothing, and "Use Existing Server…" over another program's MySQL closes the sheet and opens the
// connect-database sheet prefilled with that server's kind and port.
// Cancel during the start step ends a start that still waits for its server to become ready.
#include <QApplication>
#include <QComboBox>
#include <QListView>
#include <QPushButton>
#include <QSpinBox>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QTest>

#include <gtest/gtest.h>

#include "ModelInHome.h"
#include "WidgetLookup.h"
#include "app/model/AppDatabaseDiscovery.h"
#include "app/model/DatabaseOffer.h"
#include "app/shell/DestinationListModel.h"
#include "app/shell/MainWindow.h"
#include "app/support/ErrorLine.h"
#include "app/views/databases/ExternalDatabaseConnectView.h"
#include "app/views/services/AddServiceSheet.h"
#include "core/services/ServiceTestSupport.h"
#include "core/services/registry/ServiceManager.h"
#include "fixtures/ServiceStandInPackages.h"
#include "package-kit/LoopbackPackageOrigin.h"
#include "package-kit/TestSigningKey.h"
#include "support/EventWait.h"
#include "support/LoopbackPorts.h"

namespace kiv {
namespace {

using namespace Qt::StringLiterals;
using namespace std::chrono_literals;
namespace Fixture = test::ServicePackageFixture;

void showServicesPage(MainWindow &window)
{
    window.resize(1180, 820);
    window.show();
    auto *sidebar = window.findChild<QListView *>(u"sidebar"_s);
    sidebar->setCurrentIndex(sidebar->model()->index(DestinationListModel::row(Destination::services), 0));
}

/// The sheet behind the empty page's add button, once its port check is over.
AddServiceSheet *openAddSheet()
{
    auto *add = test::shown<QPushButton>(u"addFirstService"_s);
    EXPECT_NE(add, nullptr);
    if (add == nullptr) {
        return nullptr;
    }
    QTest::mouseClick(add, Qt::LeftButton);
    AddServiceSheet *sheet = nullptr;
    EXPECT_TRUE(test::waitUntil([&] {
        sheet = test::shown<AddServiceSheet>(u"addServiceSheet"_s);
        return sheet && !sheet->isCheckingPort();
    }));
    return sheet;
}

class AddServiceSheetFromPage : public testing::Test
{
protected:
    AddServiceSheetFromPage()
    {
        home.load();
        home->databaseDiscovery().finishDatabaseOffer();
        showServicesPage(window);
    }

    AddServiceSheet *open() { return openAddSheet(); }

    test::ModelInHome home;
    MainWindow window{&home.model()};
};

TEST_F(AddServiceSheetFromPage, CancelAddsNothing)
{
    AddServiceSheet *sheet = open();
    ASSERT_NE(sheet, nullptr);
    QTest::mouseClick(sheet->findChild<QPushButton *>(u"cancelAddService"_s), Qt::LeftButton);
    EXPECT_TRUE(
        test::waitUntil([] { return test::shown<AddServiceSheet>(u"addServiceSheet"_s) == nullptr; }));
    EXPECT_TRUE(home->services().instances().empty());
    EXPECT_NE(test::shown<QPushButton>(u"addFirstService"_s), nullptr) << "still the empty page";
}

TEST_F(AddServiceSheetFromPage, UseExistingServerHandsAnotherProgramsMySQLToTheConnectSheet)
{
    QTcpServer other;
    ASSERT_TRUE(other.listen(QHostAddress::LocalHost, 0));
    AddServiceSheet *sheet = open();
    ASSERT_NE(sheet, nullptr);
    auto *kinds = sheet->findChild<QComboBox *>(u"serviceKind"_s);
    kinds->setCurrentIndex(kinds->findData(rawValue(ServiceKind::mysql)));
    sheet->findChild<QSpinBox *>(u"servicePort"_s)->setValue(other.serverPort());
    ASSERT_TRUE(test::waitUntil([&] { return !sheet->isCheckingPort(); }));
    auto *useExisting = sheet->findChild<QPushButton *>(u"useExistingServer"_s);
    ASSERT_TRUE(useExisting->isVisible());
    QTest::mouseClick(useExisting, Qt::LeftButton);

    ExternalDatabaseConnectView *connect = nullptr;
    ASSERT_TRUE(
        test::waitUntil([&] { return (connect = test::shown<ExternalDatabaseConnectView>()) != nullptr; }));
    EXPECT_TRUE(home->services().instances().empty()) << "nothing of KIV's own was added";
    connect->reject();
    EXPECT_TRUE(test::waitUntil([] { return test::shown<ExternalDatabaseConnectView>() == nullptr; }));
    EXPECT_EQ(test::shown<AddServiceSheet>(u"addServiceSheet"_s), sheet) << "the add sheet waited beneath";
    EXPECT_EQ(sheet->findChild<QSpinBox *>(u"servicePort"_s)->value(), other.serverPort())
        << "as it was typed";
}

/// A data root whose signed origin serves a MySQL whose server runs but never becomes ready.
struct HomeServingUnreadyMySQL
{
    HomeServingUnreadyMySQL()
    {
        Fixture::publish(origin, Fixture::mysqlNeverReady());
        Fixture::publishCatalogue(origin, key, {Fixture::mysqlNeverReady().package});
        home.load();
        home->databaseDiscovery().finishDatabaseOffer();
    }
    QTemporaryDir served;
    test::LoopbackPackageOrigin origin{served.path()};
    test::TestSigningKey key;
    test::ModelInHome home{PackageSource{.origin = origin.origin(), .publicKey = key.publicKey()},
                           origin.sessionConfiguration()};
};

TEST(AddServiceSheetStarting, CancelEndsAStartThatWaitsForReadiness)
{
    HomeServingUnreadyMySQL serving;
    MainWindow window{&serving.home.model()};
    showServicesPage(window);
    AddServiceSheet *sheet = openAddSheet();
    ASSERT_NE(sheet, nullptr);
    auto *kinds = sheet->findChild<QComboBox *>(u"serviceKind"_s);
    kinds->setCurrentIndex(kinds->findData(rawValue(ServiceKind::mysql)));
    sheet->findChild<QSpinBox *>(u"servicePort"_s)->setValue(test::freePortFrom(23306));
    auto *add = sheet->findChild<QPushButton *>(u"addAndStartService"_s);
    ASSERT_TRUE(test::waitUntil([&] { return add->isEnabled(); }));
    QTest::mouseClick(add, Qt::LeftButton);

    // The server is up and listening; only its readiness is still awaited, and never comes.
    ServiceManager &services = serving.home->services();
    ASSERT_TRUE(test::waitUntil(
        [&] { return services.instances().size() == 1 && services.processID(services.instances().front()); },
        std::chrono::seconds(60)));
    const ServiceInstance added = services.instances().front();
    ASSERT_TRUE(services.isStarting(added));

    QTest::mouseClick(sheet->findChild<QPushButton *>(u"cancelAddService"_s), Qt::LeftButton);
    // Well before the readiness wait would give up by itself.
    EXPECT_TRUE(
        test::waitUntil([&] { return test::shown<AddServiceSheet>(u"addServiceSheet"_s) == nullptr; }));
    EXPECT_FALSE(services.isStarting(added));
    EXPECT_FALSE(services.processID(added)) << "the waiting server was ended";
    EXPECT_EQ(services.status(added.id).error(), std::nullopt) << "a cancel is no failure";
    EXPECT_EQ(serving.home->error(), std::nullopt);
}

TEST(AddServiceSheetStarting, OneClickRightAfterTypingThePortAdds)
{
    // From a free port, and from a taken one whose conflict the sheet shows: the press right after
    // typing the new port is the one the user means.
    for (const bool fromATakenPort : {false, true}) {
        SCOPED_TRACE(fromATakenPort ? "from a taken port" : "from a free port");
        QTemporaryDir served;
        test::LoopbackPackageOrigin origin{served.path()};
        test::TestSigningKey key;
        Fixture::publish(origin, Fixture::standIn(ServiceKind::valkey));
        Fixture::publishCatalogue(origin, key, {Fixture::standIn(ServiceKind::valkey).package});
        test::ModelInHome home{PackageSource{.origin = origin.origin(), .publicKey = key.publicKey()},
                               origin.sessionConfiguration()};
        home.load();
        home->databaseDiscovery().finishDatabaseOffer();
        MainWindow window{&home.model()};
        showServicesPage(window);
        AddServiceSheet *sheet = openAddSheet();
        ASSERT_NE(sheet, nullptr);
        auto *kinds = sheet->findChild<QComboBox *>(u"serviceKind"_s);
        kinds->setCurrentIndex(kinds->findData(rawValue(ServiceKind::valkey)));
        auto *port = sheet->findChild<QSpinBox *>(u"servicePort"_s);
        auto *addAndStart = sheet->findChild<QPushButton *>(u"addAndStartService"_s);
        QTcpServer other;
        if (fromATakenPort) {
            ASSERT_TRUE(other.listen(QHostAddress::LocalHost, test::freeLoopbackPort()));
            port->setValue(other.serverPort());
            ASSERT_TRUE(test::waitUntil([&] { return !sheet->isCheckingPort(); }));
            ASSERT_FALSE(addAndStart->isEnabled()) << "the taken port holds Add & Start back";
        } else {
            port->setValue(test::freeLoopbackPort());
            ASSERT_TRUE(test::waitUntil([&] { return !sheet->isCheckingPort(); }));
            ASSERT_TRUE(addAndStart->isEnabled());
        }

        // Typed, then Add & Start pressed at once, before the typed port's check has answered.
        const int chosen = test::freeLoopbackPort();
        QTest::mouseDClick(port, Qt::LeftButton);
        port->selectAll();
        QTest::keyClicks(port, QString::number(chosen));
        ASSERT_TRUE(sheet->isCheckingPort());
        QTest::mouseClick(addAndStart, Qt::LeftButton);

        ServiceManager &services = home->services();
        ASSERT_TRUE(test::waitUntil([&] { return services.instances().size() == 1; }, 60s))
            << "the one click added the service";
        EXPECT_EQ(services.instances().front().port, chosen);
        EXPECT_TRUE(test::waitUntil(
            [&] { return test::shown<AddServiceSheet>(u"addServiceSheet"_s) == nullptr; }, 60s));
        EXPECT_TRUE(test::waitUntil(
            [&] { return services.status(services.instances().front().id).isRunning(); }, 60s));
    }
}

TEST(AddServiceSheetCatalogue, AFailedCatalogueCheckIsShownInTheSheet)
{
    // The origin answers, but holds no service catalogue.
    QTemporaryDir served;
    test::LoopbackPackageOrigin origin{served.path()};
    test::TestSigningKey key;
    test::ModelInHome home{PackageSource{.origin = origin.origin(), .publicKey = key.publicKey()},
                           origin.sessionConfiguration()};
    home.load();
    home->databaseDiscovery().finishDatabaseOffer();
    MainWindow window{&home.model()};
    showServicesPage(window);
    AddServiceSheet *sheet = openAddSheet();
    ASSERT_NE(sheet, nullptr);

    auto *error = sheet->findChild<ErrorLine *>(u"addServiceError"_s);
    ASSERT_TRUE(test::waitUntil([&] { return !error->message().isEmpty(); }));
    const std::optional<QString> checkError = home->services().runtimeUpdateCheckError();
    ASSERT_TRUE(checkError.has_value());
    EXPECT_EQ(error->message(), u"Couldn’t check for service updates. "_s + *checkError);
    EXPECT_TRUE(error->isVisible());
}

} // namespace
} // namespace kiv
