// The panels the service detail embeds by kind, against real servers from the signed local
// origin: the PostgreSQL extensions card enables PostGIS, shipped with Debian's server, in a
// running PostgreSQL, and psql's \dx then lists it.
#include "app/views/services/PostgresExtensionsView.h"

#include <QLabel>
#include <QProcess>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>

#include <gtest/gtest.h>

#include "LoopbackPackageOrigin.h"
#include "ModelInHome.h"
#include "ServicePackageFixture.h"
#include "TestSigningKey.h"
#include "app/support/ErrorLine.h"
#include "app/support/MessageBoxes.h"
#include "app/views/services/ServiceDetail.h"
#include "core/services/PostgresExtensionManager.h"
#include "core/services/ServiceManager.h"
#include "support/EventWait.h"
#include "support/NetworkProbes.h"
#include "support/Unprivileged.h"

namespace kiv {
namespace {

using namespace Qt::StringLiterals;
using namespace std::chrono_literals;
namespace Fixture = test::ServicePackageFixture;

/// A data root whose origin serves `engine`, loaded as the window's start does.
struct HomeServing
{
    explicit HomeServing(const Fixture::EnginePackage &engine)
    {
        Fixture::publish(origin, engine);
        Fixture::publishCatalogue(origin, key, {engine.package});
        home.load();
    }
    QTemporaryDir served;
    test::LoopbackPackageOrigin origin{served.path()};
    test::TestSigningKey key;
    test::ModelInHome home{PackageSource{.origin = origin.origin(), .publicKey = key.publicKey()},
                           origin.sessionConfiguration()};
};

QString psql(ServiceManager &services, const ServiceInstance &instance, const QString &command)
{
    QProcess client;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(u"PGHOST"_s, u"127.0.0.1"_s);
    environment.insert(u"PGPORT"_s, QString::number(instance.port));
    environment.insert(u"PGUSER"_s, instance.managedUsername);
    environment.insert(u"PGDATABASE"_s, u"postgres"_s);
    client.setProcessEnvironment(environment);
    client.start(*services.clientExecutable(instance), {u"-X"_s, u"-c"_s, command});
    client.waitForFinished(30'000);
    return QString::fromUtf8(client.readAllStandardOutput() + client.readAllStandardError());
}

TEST(ServicePanels, PostGISIsEnabledFromTheExtensionsCardAndListedByPsql)
{
    // PostgreSQL refuses to run as root.
    if (test::isRoot()) {
        EXPECT_EQ(test::rerunCurrentTestAsNobody(), 0);
        return;
    }
    MessageBoxScript::script();
    HomeServing serving(Fixture::postgreSQLWithExtensions());
    AppModel &model = serving.home.model();
    const ServiceInstance postgres = test::awaitWithin(
        model.services().add(ServiceKind::postgresql, u"maps"_s, test::freeLoopbackPort(),
                             Fixture::postgreSQLWithExtensions().package.compatibilityLine, false),
        240s);
    ServiceDetail detail(&model, postgres.id);
    detail.resize(700, 1100);
    detail.show();
    auto *card = detail.findChild<PostgresExtensionsView *>(u"postgresExtensions"_s);
    ASSERT_NE(card, nullptr);
    const auto status = [&](const QString &extension) {
        return card->findChild<QWidget *>(u"extension-"_s + extension)->findChild<QLabel *>(u"extensionStatus"_s)->text();
    };
    EXPECT_EQ(status(u"postgis"_s), u"Included · Start PostgreSQL to enable"_s);
    EXPECT_EQ(status(u"vector"_s), u"Included with the KIV runtime"_s);
    EXPECT_TRUE(card->findChild<QWidget *>(u"extensionsMissing"_s)->isVisible()) << "pgvector is not carried";

    test::awaitWithin(model.services().startProcess(postgres, false), 120s);
    ASSERT_TRUE(model.services().status(postgres.id).isRunning()) << model.services().lastError().value_or(u""_s).toStdString();
    ASSERT_TRUE(test::waitUntil([&] { return status(u"postgis"_s).startsWith(u"Available · "_s); }, 60s))
        << status(u"postgis"_s).toStdString() << " "
        << card->findChild<ErrorLine *>(u"extensionsError"_s)->message().toStdString();
    auto *enable = card->findChild<QWidget *>(u"extension-postgis"_s)->findChild<QPushButton *>(u"enableExtension"_s);
    ASSERT_TRUE(enable->isVisible());
    MessageBoxScript::answerNext(true);
    QTest::mouseClick(enable, Qt::LeftButton);
    ASSERT_TRUE(test::waitUntil([&] { return status(u"postgis"_s).startsWith(u"Enabled · "_s); }, 120s))
        << card->findChild<ErrorLine *>(u"extensionsError"_s)->message().toStdString();
    EXPECT_EQ(MessageBoxScript::takeShown().value(0).section(u": "_s, 0, 0), u"Enable PostGIS in postgres?"_s);
    EXPECT_TRUE(psql(model.services(), postgres, u"\\dx"_s).contains(u"postgis"_s));
    EXPECT_TRUE(test::waitUntil(
        [&] { return model.activity().front().text == u"Updated PostgreSQL extensions for maps"_s; }));
    test::awaitWithin(model.services().stop(postgres));
}

} // namespace
} // namespace kiv
