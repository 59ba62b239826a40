// The installation status in the add-service sheet of a real main window, while the Redis
// package's download from the signed local origin stalls after its first kilobyte: it shows the
// manager's operation, a bar with the download's share and the byte counts, offers no Cancel of
// its own there, and the sheet's Cancel gives the download up with nothing added.
#include <cmath>

#include <QApplication>
#include <QLabel>
#include <QLineEdit>
#include <QListView>
#include <QProgressBar>
#include <QPushButton>
#include <QSpinBox>
#include <QTemporaryDir>
#include <QTest>

#include <gtest/gtest.h>

#include "ModelInHome.h"
#include "WidgetLookup.h"
#include "app/model/AppDatabaseDiscovery.h"
#include "app/shell/DestinationListModel.h"
#include "app/shell/MainWindow.h"
#include "app/support/MessageBoxes.h"
#include "app/views/services/AddServiceSheet.h"
#include "app/views/services/ServiceInstallationStatus.h"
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

class ServiceInstallationStatusInTheAddSheet : public testing::Test
{
protected:
    ServiceInstallationStatusInTheAddSheet()
    {
        MessageBoxScript::script();
        Fixture::publish(origin, Fixture::redis());
        Fixture::publishCatalogue(origin, key, {Fixture::redis().package});
        origin.setFault(u"/"_s + Fixture::redis().package.archive.path, {.stallAfter = 1024});
        home.load();
        home->databaseDiscovery().finishDatabaseOffer();
        window.resize(1180, 820);
        window.show();
        auto *sidebar = window.findChild<QListView *>(u"sidebar"_s);
        sidebar->setCurrentIndex(
            sidebar->model()->index(DestinationListModel::row(Destination::services), 0));
    }

    QTemporaryDir served;
    test::LoopbackPackageOrigin origin{served.path()};
    test::TestSigningKey key;
    test::ModelInHome home{PackageSource{.origin = origin.origin(), .publicKey = key.publicKey()},
                           origin.sessionConfiguration()};
    MainWindow window{&home.model()};
};

TEST_F(ServiceInstallationStatusInTheAddSheet, FollowsTheStalledDownloadUntilTheSheetGivesItUp)
{
    auto *addFirst = test::shown<QPushButton>(u"addFirstService"_s);
    ASSERT_NE(addFirst, nullptr);
    QTest::mouseClick(addFirst, Qt::LeftButton);
    AddServiceSheet *sheet = nullptr;
    ASSERT_TRUE(test::waitUntil(
        [&] { return (sheet = test::shown<AddServiceSheet>(u"addServiceSheet"_s)) != nullptr; }));
    auto *status = sheet->findChild<ServiceInstallationStatus *>(u"serviceInstallationStatus"_s);
    ASSERT_NE(status, nullptr);
    EXPECT_FALSE(status->isVisible()) << "nothing is prepared before Add";

    sheet->findChild<QSpinBox *>(u"servicePort"_s)->setValue(test::freeLoopbackPort());
    sheet->findChild<QLineEdit *>(u"serviceName"_s)->setText(u"cache"_s);
    auto *add = sheet->findChild<QPushButton *>(u"addAndStartService"_s);
    ASSERT_TRUE(test::waitUntil([&] { return add->isEnabled(); }));
    QTest::mouseClick(add, Qt::LeftButton);

    // The first kilobyte arrived: the status shows what the manager reports of it.
    ServiceManager &services = home->services();
    ASSERT_TRUE(test::waitUntil(
        [&] {
            return services.installationProgress().has_value() &&
                   services.installationProgress()->receivedBytes >= 1024;
        },
        60s))
        << home->error().value_or(u""_s).toStdString();
    const ServiceInstallationProgress progress = *services.installationProgress();
    ASSERT_TRUE(progress.fraction().has_value()) << "the origin announces the archive's length";
    EXPECT_TRUE(status->isVisible());
    EXPECT_FALSE(services.operation().isEmpty());
    EXPECT_EQ(status->text(), services.operation());
    auto *bar = status->findChild<QProgressBar *>(u"busyProgress"_s);
    EXPECT_EQ(bar->maximum(), 100) << "a share once the size is known";
    EXPECT_EQ(bar->value(), static_cast<int>(std::lround(*progress.fraction() * 100)));
    auto *detail = status->findChild<QLabel *>(u"installationDetail"_s);
    EXPECT_TRUE(detail->isVisible());
    EXPECT_EQ(detail->text(), progress.detail().value_or(QString()));
    EXPECT_TRUE(detail->text().contains(u" of "_s)) << detail->text().toStdString();
    EXPECT_FALSE(status->findChild<QPushButton *>(u"busyCancel"_s)->isVisible())
        << "the sheet's own Cancel gives the add up";

    QTest::mouseClick(sheet->findChild<QPushButton *>(u"cancelAddService"_s), Qt::LeftButton);
    ASSERT_TRUE(
        test::waitUntil([] { return test::shown<AddServiceSheet>(u"addServiceSheet"_s) == nullptr; }, 60s));
    EXPECT_TRUE(test::waitUntil([&] { return !services.isBusy(); }));
    EXPECT_TRUE(services.instances().empty());
    EXPECT_FALSE(services.installationProgress().has_value());
    EXPECT_NE(test::shown<QPushButton>(u"addFirstService"_s), nullptr) << "still the empty page";
}

} // namespace
} // namespace kiv
