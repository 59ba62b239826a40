// The migration sheet opened from a stopped MariaDB's action menu in its detail, the newer release
// of its line downloaded from the signed local origin: the sheet suggests a name and another port,
// the review names both releases and fixes the form, Back frees it again with what was typed, and
// Cancel closes the sheet with nothing added.
#include <QAction>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <QSpinBox>
#include <QTemporaryDir>
#include <QTest>

#include <gtest/gtest.h>

#include "ModelInHome.h"
#include "app/shell/AreaContexts.h"
#include "app/support/ErrorLine.h"
#include "app/support/MessageBoxes.h"
#include "app/views/services/ServiceDetail.h"
#include "app/views/services/ServiceMigrationView.h"
#include "core/services/engines/ServiceEngineSource.h"
#include "core/services/registry/ServiceManager.h"
#include "fixtures/ServiceStandInPackages.h"
#include "package-kit/LoopbackPackageOrigin.h"
#include "package-kit/TestSigningKey.h"
#include "support/EventWait.h"
#include "support/TestEnvironment.h"
#include "support/Unprivileged.h"

namespace kiv {
namespace {

using namespace Qt::StringLiterals;
using namespace std::chrono_literals;
namespace Fixture = test::ServicePackageFixture;

TEST(ServiceMigrationView, ReviewsGoesBackWithWhatWasTypedAndCancels)
{
    // The database servers refuse to run as root.
    if (test::isRoot()) {
        EXPECT_EQ(test::rerunCurrentTestAsNobody(), 0);
        return;
    }
    MessageBoxScript::script();
    QTemporaryDir served;
    test::LoopbackPackageOrigin origin{served.path()};
    test::TestSigningKey key;
    Fixture::publish(origin, Fixture::mariaDB());
    Fixture::publish(origin, Fixture::mariaDBNewerRelease());
    Fixture::publishCatalogue(origin, key, {Fixture::mariaDB().package});
    test::ModelInHome home{PackageSource{.origin = origin.origin(), .publicKey = key.publicKey()},
                           origin.sessionConfiguration()};
    home.load();
    ServiceManager &services = home->services();
    const ServiceInstance shop = test::awaitWithin(
        services.add(ServiceKind::mariaDB, u"shop"_s, test::freeLoopbackPort(), u"10.11"_s, false), 240s);
    // The newer release appears in the catalogue only now, as an update would bring it.
    Fixture::publishCatalogue(origin, key,
                              {Fixture::mariaDB().package, Fixture::mariaDBNewerRelease().package});
    const PrebuiltServiceDownload::Catalog catalog = test::awaitWithin(services.engines()->catalog({}));
    test::awaitWithin(services.engines()->download(Fixture::mariaDBNewerRelease().package, catalog, {}, {}),
                      180s);

    ServiceDetail detail(servicesContextOf(home.model()), shop.id);
    detail.resize(700, 1100);
    detail.show();
    auto *migrate = detail.findChild<QAction *>(u"migrateService"_s);
    ASSERT_TRUE(migrate->isVisible() && migrate->isEnabled());
    migrate->trigger();
    QPointer<ServiceMigrationView> sheet;
    ASSERT_TRUE(test::waitUntil([&] {
        sheet = detail.findChild<ServiceMigrationView *>(u"serviceMigrationSheet"_s);
        return sheet && sheet->isVisible();
    }));
    const auto button = [&](const QString &name) { return sheet->findChild<QPushButton *>(name); };
    const auto failure = [&] {
        return sheet->findChild<ErrorLine *>(u"migrationError"_s)->message().toStdString();
    };
    auto *name = sheet->findChild<QLineEdit *>(u"migratedName"_s);
    EXPECT_EQ(name->text(), u"shop upgraded"_s);
    EXPECT_NE(sheet->findChild<QSpinBox *>(u"migratedPort"_s)->value(), shop.port);

    // The release of the same line is installed already: nothing to install before the review.
    EXPECT_FALSE(button(u"installDestinationVersion"_s)->isVisible());
    EXPECT_FALSE(button(u"installSourceVersion"_s)->isVisible());
    ASSERT_TRUE(button(u"reviewMigration"_s)->isEnabled());

    // The review names both releases and fixes the form until Back.
    name->setText(u"shop next"_s);
    QTest::mouseClick(button(u"reviewMigration"_s), Qt::LeftButton);
    ASSERT_TRUE(test::waitUntil([&] { return button(u"createMigratedService"_s)->isVisible(); }, 120s))
        << failure();
    EXPECT_TRUE(sheet->findChild<QLabel *>(u"migrationReleases"_s)->text().endsWith(u" → 10.11.99"_s))
        << sheet->findChild<QLabel *>(u"migrationReleases"_s)->text().toStdString();
    EXPECT_FALSE(name->isEnabled());
    EXPECT_FALSE(button(u"reviewMigration"_s)->isVisible());
    QTest::mouseClick(button(u"migrationBack"_s), Qt::LeftButton);
    EXPECT_TRUE(name->isEnabled());
    EXPECT_EQ(name->text(), u"shop next"_s) << "as it was typed";
    EXPECT_FALSE(button(u"createMigratedService"_s)->isVisible());
    EXPECT_TRUE(button(u"reviewMigration"_s)->isVisible());

    QTest::mouseClick(button(u"cancelMigration"_s), Qt::LeftButton);
    EXPECT_TRUE(test::waitUntil([&] { return sheet.isNull() || !sheet->isVisible(); }));
    ASSERT_EQ(services.instances().size(), 1U) << "nothing was migrated";
    EXPECT_EQ(services.instances().front().id, shop.id);
}

} // namespace
} // namespace kiv
