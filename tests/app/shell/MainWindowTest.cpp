// The main window and the offer of database servers that other tools run on this machine: a real
// MariaDB started outside KIV is offered in the connect-database sheet only while the app is
// active and no other dialog covers the window, and closing the sheet postpones it.
#include "app/shell/MainWindow.h"

#include <QApplication>
#include <QDialog>
#include <QLabel>
#include <QPushButton>

#include <gtest/gtest.h>

#include "app/model/AppDatabaseDiscovery.h"
#include "app/model/AppModel.h"
#include "app/model/DatabaseOffer.h"
#include "app/support/DatabaseOfferFixture.h"
#include "app/views/databases/ExternalDatabaseConnectView.h"
#include "core/externaldb/RealDatabaseServers.h"
#include "core/externaldb/adoption/ExternalDatabaseAdoptionStore.h"
#include "core/foundation/KIVPaths.h"
#include "support/EventWait.h"
#include "support/RoutingHelperStandIn.h"
#include "support/TestEnvironment.h"

namespace kiv {
namespace {

using namespace Qt::StringLiterals;
using namespace std::chrono_literals;

using test::holdsPort;

class MainWindowDatabaseOffer : public test::DatabaseOfferFixture
{};

TEST_F(MainWindowDatabaseOffer, OffersOverTheActiveWindowOnceNoDialogCoversItAndPostponesOnDismissal)
{
    test::RealMariaDB server;
    ASSERT_TRUE(server.isReady());
    makeModel();
    loadAndScan();
    ASSERT_TRUE(holdsPort(model->databaseAdoption().automaticCandidates(), server.port()));

    MainWindow window(model.get());
    QApplication::processEvents();
    EXPECT_FALSE(model->databaseDiscovery().databaseOffer().mainWindowReady);

    // A dialog over the window holds the offer back, however active the app is.
    QDialog other(&window);
    other.setWindowModality(Qt::WindowModal);
    other.open();
    window.show();
    window.activateWindow();
    ASSERT_TRUE(
        test::waitUntil([] { return QGuiApplication::applicationState() == Qt::ApplicationActive; }, 10s));
    QApplication::processEvents();
    EXPECT_FALSE(model->databaseDiscovery().databaseOffer().mainWindowReady);
    EXPECT_FALSE(model->databaseDiscovery().databaseOffer().automaticOffer);

    other.reject();
    const auto sheet = [&window] { return window.findChild<ExternalDatabaseConnectView *>(); };
    ASSERT_TRUE(test::waitUntil([&] { return sheet() && sheet()->isVisible(); }, 10s));
    EXPECT_TRUE(holdsPort(*model->databaseDiscovery().databaseOffer().automaticOffer, server.port()));
    const auto shown = [&sheet] {
        QStringList labels;
        for (const QLabel *label : sheet()->findChildren<QLabel *>()) {
            labels << label->text();
        }
        return labels;
    };
    EXPECT_TRUE(shown().contains(u"Existing Databases Found"_s));
    // The wizard lists the offered server once its own scan has confirmed it.
    const QString endpoint = u"127.0.0.1:"_s + QString::number(server.port());
    EXPECT_TRUE(test::waitUntil([&] { return shown().filter(endpoint).size() > 0; }, 60s));
    // The sheet is a dialog over the window like any other.
    ASSERT_TRUE(
        test::waitUntil([this] { return !model->databaseDiscovery().databaseOffer().mainWindowReady; }, 10s));

    QPushButton *notNow = nullptr;
    for (QPushButton *button : sheet()->findChildren<QPushButton *>()) {
        if (button->text() == u"Not Now"_s) {
            notNow = button;
        }
    }
    ASSERT_NE(notNow, nullptr);
    notNow->click();
    ASSERT_TRUE(test::waitUntil([&] { return !sheet(); }, 10s));
    const DatabaseOffer &offer = model->databaseDiscovery().databaseOffer();
    EXPECT_FALSE(offer.automaticOffer);
    EXPECT_FALSE(offer.showConnectDatabase);
    EXPECT_TRUE(offer.didOffer);
    EXPECT_FALSE(holdsPort(model->databaseAdoption().automaticCandidates(), server.port()));
    // Ready again, and nothing is offered twice in one launch.
    ASSERT_TRUE(
        test::waitUntil([this] { return model->databaseDiscovery().databaseOffer().mainWindowReady; }, 10s));
    QApplication::processEvents();
    EXPECT_EQ(sheet(), nullptr);
}

} // namespace
} // namespace kiv
