// The panels the service detail embeds by kind, against real servers from the signed local
// origin: the PostgreSQL extensions card enables PostGIS, shipped with Debian's server, in a
// running PostgreSQL, and psql's \dx then lists it; the buckets card creates, lists and removes
// a bucket on the object-storage stand-in, which checks every request's signature; a WebSocket
// server created in its sheet, from the test kit's local Composer repository, runs and answers; a
// MariaDB service migrated from the migration sheet to the newer test release keeps its rows.
#include "app/shell/AreaContexts.h"
#include "app/views/services/PostgresExtensionsView.h"

#include <algorithm>

#include <QApplication>
#include <QComboBox>
#include <QFile>
#include <QLabel>
#include <QLineEdit>
#include <QProcess>
#include <QPushButton>
#include <QSpinBox>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTest>
#include <QToolButton>

#include <gtest/gtest.h>

#include "CreatorsTestSupport.h"
#include "ModelInHome.h"
#include "app/model/AppViewState.h"
#include "app/support/EmptyPanel.h"
#include "app/support/ErrorLine.h"
#include "app/support/MessageBoxes.h"
#include "app/support/StatusBadge.h"
#include "app/views/services/ReverbConfigurationSheet.h"
#include "app/views/services/ReverbView.h"
#include "app/views/services/ServiceBucketsView.h"
#include "app/views/services/ServiceDetail.h"
#include "app/views/services/ServiceMigrationView.h"
#include "core/creators/ReverbManager.h"
#include "core/foundation/ProcessRunner.h"
#include "core/foundation/SyncWait.h"
#include "core/runtimes/RuntimeManager.h"
#include "core/services/ServiceTestSupport.h"
#include "core/services/engines/ServiceEngineSource.h"
#include "core/services/instances/ServiceDatabaseCredentials.h"
#include "core/services/instances/ServiceInstanceFolder.h"
#include "core/services/objectstorage/ObjectStorageManager.h"
#include "core/services/postgresextensions/PostgresExtensionManager.h"
#include "core/services/registry/ServiceManager.h"
#include "fixtures/ServiceStandInPackages.h"
#include "package-kit/LoopbackPackageOrigin.h"
#include "package-kit/TestSigningKey.h"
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
    ServiceDetail detail(servicesContextOf(model), postgres.id);
    detail.resize(700, 1100);
    detail.show();
    auto *card = detail.findChild<PostgresExtensionsView *>(u"postgresExtensions"_s);
    ASSERT_NE(card, nullptr);
    const auto status = [&](const QString &extension) {
        return card->findChild<QWidget *>(u"extension-"_s + extension)
            ->findChild<QLabel *>(u"extensionStatus"_s)
            ->text();
    };
    EXPECT_EQ(status(u"postgis"_s), u"Included · Start PostgreSQL to enable"_s);
    EXPECT_EQ(status(u"vector"_s), u"Included with the KIV runtime"_s);
    EXPECT_TRUE(card->findChild<QWidget *>(u"extensionsMissing"_s)->isVisible()) << "pgvector is not carried";

    test::awaitWithin(model.services().startProcess(postgres, false), 120s);
    ASSERT_TRUE(model.services().status(postgres.id).isRunning())
        << model.services().lastError().value_or(u""_s).toStdString();
    ASSERT_TRUE(test::waitUntil([&] { return status(u"postgis"_s).startsWith(u"Available · "_s); }, 60s))
        << status(u"postgis"_s).toStdString() << " "
        << card->findChild<ErrorLine *>(u"extensionsError"_s)->message().toStdString();
    auto *enable =
        card->findChild<QWidget *>(u"extension-postgis"_s)->findChild<QPushButton *>(u"enableExtension"_s);
    ASSERT_TRUE(enable->isVisible());
    MessageBoxScript::answerNext(true);
    QTest::mouseClick(enable, Qt::LeftButton);
    ASSERT_TRUE(test::waitUntil([&] { return status(u"postgis"_s).startsWith(u"Enabled · "_s); }, 120s))
        << card->findChild<ErrorLine *>(u"extensionsError"_s)->message().toStdString();
    EXPECT_EQ(MessageBoxScript::takeShown().value(0).section(u": "_s, 0, 0),
              u"Enable PostGIS in postgres?"_s);
    EXPECT_TRUE(psql(model.services(), postgres, u"\\dx"_s).contains(u"postgis"_s));
    EXPECT_TRUE(test::waitUntil(
        [&] { return model.activity().front().text == u"Updated PostgreSQL extensions for maps"_s; }));
    test::awaitWithin(model.services().stop(postgres));
}

TEST(ServicePanels, APostgreSQLStartThatFailsFromTheDetailIsInTheActivity)
{
    // PostgreSQL refuses to run as root.
    if (test::isRoot()) {
        EXPECT_EQ(test::rerunCurrentTestAsNobody(), 0);
        return;
    }
    HomeServing serving(Fixture::postgreSQL());
    AppModel &model = serving.home.model();
    const ServiceInstance postgres =
        test::awaitWithin(model.services().add(ServiceKind::postgresql, u"ledger"_s, test::freeLoopbackPort(),
                                               Fixture::postgreSQL().package.compatibilityLine, false),
                          240s);
    // Another program takes the service's port.
    QTcpServer listener;
    ASSERT_TRUE(listener.listen(QHostAddress::LocalHost, static_cast<quint16>(postgres.port)));
    // Right after the start has failed, another service operation begins, as the Add Service
    // sheet's engine install does: the manager's shared last error is its now.
    std::optional<QCoro::Task<>> other;
    QObject::connect(&model.services(), &ServiceManager::changed, &model.services(), [&] {
        if (!other && model.services().status(postgres.id).phase == ServiceStatus::Phase::failed &&
            model.services().lastError()) {
            other.emplace(model.services().install(ServiceKind::postgresql, postgres.version));
        }
    });
    ServiceDetail detail(servicesContextOf(model), postgres.id);
    detail.resize(700, 1100);
    detail.show();
    QTest::mouseClick(detail.findChild<QPushButton *>(u"serviceRun"_s), Qt::LeftButton);
    const QString failure =
        u"Port %1 is already in use. KIV left the existing process untouched."_s.arg(listener.serverPort());
    EXPECT_TRUE(test::waitUntil(
        [&] {
            const std::deque<ActivityItem> &entries = model.activity();
            return std::any_of(entries.begin(), entries.end(), [&](const ActivityItem &entry) {
                return entry.failed && entry.text == u"Started ledger: "_s + failure;
            });
        },
        120s))
        << (model.activity().empty() ? std::string() : model.activity().front().text.toStdString());
    EXPECT_EQ(model.services().status(postgres.id).message, failure);
    ASSERT_TRUE(other.has_value());
    test::awaitWithin(std::move(*other), 120s);
}

TEST(ServicePanels, ABucketIsCreatedListedAndRemovedOnTheObjectStorageStandIn)
{
    MessageBoxScript::script();
    test::ModelInHome home;
    home.load();
    ServiceManager &services = home->services();
    const ServiceInstance storage = services.create(ServiceKind::minio, u"uploads"_s,
                                                    test::freeLoopbackPort(), u"Default"_s, false, u"kiv"_s);
    ServiceBucketsView card(servicesContextOf(home.model()), storage);
    card.resize(640, 400);
    card.show();
    EXPECT_FALSE(card.findChild<QLabel *>(u"noBuckets"_s)->isVisible());
    EXPECT_EQ(card.storage(), nullptr) << "a stopped service is not asked for its buckets";
    EXPECT_EQ(card.findChild<QPushButton *>(u"bucketClient"_s)->text(), u"Install mc"_s);

    // The stand-in answers in the service's place, with its private secret.
    QFile secret(ServiceInstanceFolder::secretPath(services.root(), storage));
    ASSERT_TRUE(secret.open(QIODevice::ReadOnly));
    QProcess standIn;
    standIn.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    standIn.start(u"/usr/bin/python3"_s, {QString::fromUtf8(KIV_S3_STANDIN), QString::number(storage.port),
                                          u"kiv"_s, QString::fromUtf8(secret.readAll())});
    ASSERT_TRUE(standIn.waitForReadyRead(15000));
    ASSERT_EQ(standIn.readLine().trimmed(), "ready");
    ServiceManagerTestAccess::setStatus(services, storage.id, ServiceStatus::running());
    ASSERT_TRUE(test::waitUntil([&] { return card.findChild<QLabel *>(u"noBuckets"_s)->isVisible(); }))
        << card.findChild<ErrorLine *>(u"bucketsError"_s)->message().toStdString();

    auto *name = card.findChild<QLineEdit *>(u"bucketName"_s);
    auto *create = card.findChild<QPushButton *>(u"createBucket"_s);
    for (const QString &refused : {u"ab"_s, u"Photos"_s, u"a..b"_s, u"192.168.1.1"_s, u"xn--abc"_s}) {
        name->setText(refused);
        EXPECT_FALSE(create->isEnabled()) << refused.toStdString();
    }
    name->setText(u"photos"_s);
    ASSERT_TRUE(create->isEnabled());
    QTest::mouseClick(create, Qt::LeftButton);
    ASSERT_TRUE(test::waitUntil([&] { return card.findChildren<QWidget *>(u"bucket"_s).size() == 1; }))
        << card.findChild<ErrorLine *>(u"bucketsError"_s)->message().toStdString();
    EXPECT_TRUE(name->text().isEmpty());
    EXPECT_EQ(card.findChild<QLabel *>(u"bucketNameLabel"_s)->text(), u"photos"_s);
    EXPECT_EQ(home->activity().front().text, u"Created bucket photos"_s);
    name->setText(u"photos"_s);
    QTest::keyClick(name, Qt::Key_Return);
    ASSERT_TRUE(test::waitUntil(
        [&] { return !card.findChild<ErrorLine *>(u"bucketsError"_s)->message().isEmpty(); }));
    EXPECT_EQ(card.findChild<ErrorLine *>(u"bucketsError"_s)->message(),
              u"A bucket with this name already exists or cannot be changed."_s);
    EXPECT_EQ(name->text(), u"photos"_s) << "the typed name stays";
    // As tall as the service's page lets it be, where a stretch below takes the rest.
    card.resize(card.width(), std::max(card.heightForWidth(card.width()), card.minimumSizeHint().height()));
    test::saveScreenshot(card, u"services"_s, u"service-buckets"_s);

    MessageBoxScript::answerNext(true);
    QTest::mouseClick(card.findChild<QToolButton *>(u"deleteBucket"_s), Qt::LeftButton);
    ASSERT_TRUE(test::waitUntil([&] { return card.findChildren<QWidget *>(u"bucket"_s).empty(); }));
    EXPECT_EQ(MessageBoxScript::takeShown().value(0).section(u": "_s, 0, 0), u"Delete photos?"_s);
    EXPECT_EQ(home->activity().front().text, u"Deleted empty bucket photos"_s);
    EXPECT_TRUE(card.storage()->buckets().empty());
    standIn.kill();
    standIn.waitForFinished(5000);
}

/// The answer of `sql` on a running MariaDB instance, through its own client as KIV's account.
QString mariaDB(ServiceManager &services, const ServiceInstance &instance, const QString &sql)
{
    QStringList arguments = ServiceDatabaseCredentials::mysqlArguments(instance, services.root());
    arguments << u"--batch"_s << u"--skip-column-names"_s << u"--execute="_s + sql;
    ProcessRunner::Request request{.executable = *services.clientExecutable(instance),
                                   .arguments = arguments,
                                   .timeout = 60,
                                   .outputLimit = 100'000};
    return syncWait(ProcessRunner::run(std::move(request), {})).requireSuccess().stdout.trimmed();
}

TEST(ServicePanels, AMariaDBMigratedFromTheSheetToTheNewerReleaseKeepsItsRows)
{
    // The database servers refuse to run as root.
    if (test::isRoot()) {
        EXPECT_EQ(test::rerunCurrentTestAsNobody(), 0);
        return;
    }
    HomeServing serving(Fixture::mariaDB());
    AppModel &model = serving.home.model();
    ServiceManager &services = model.services();
    const ServiceInstance shop = test::awaitWithin(
        services.add(ServiceKind::mariaDB, u"shop"_s, test::freeLoopbackPort(), u"10.11"_s, false), 240s);
    test::awaitWithin(services.startProcess(shop, false), 120s);
    ASSERT_TRUE(services.status(shop.id).isRunning()) << services.logs(shop).toStdString();
    mariaDB(services, shop,
            u"CREATE DATABASE shop; CREATE TABLE shop.orders (id INT PRIMARY KEY, note TEXT); "
            u"INSERT INTO shop.orders VALUES (1, 'first'), (2, 'second'), (3, NULL);"_s);
    test::awaitWithin(services.stop(shop), 60s);
    // The newer release of the line appears in the catalogue and is downloaded, as an update would.
    Fixture::publish(serving.origin, Fixture::mariaDBNewerRelease());
    Fixture::publishCatalogue(serving.origin, serving.key,
                              {Fixture::mariaDB().package, Fixture::mariaDBNewerRelease().package});
    const PrebuiltServiceDownload::Catalog catalog = test::awaitWithin(services.engines()->catalog({}));
    test::awaitWithin(services.engines()->download(Fixture::mariaDBNewerRelease().package, catalog, {}, {}),
                      180s);

    std::optional<ServiceInstance> completed;
    ServiceMigrationView sheet(servicesContextOf(model), shop,
                               [&](const ServiceInstance &created) { completed = created; });
    sheet.show();
    EXPECT_EQ(sheet.findChild<QComboBox *>(u"destinationVersion"_s)->currentText(), u"Current release"_s);
    EXPECT_EQ(sheet.findChild<QLineEdit *>(u"migratedName"_s)->text(), u"shop upgraded"_s);
    // The sheet suggests a port next to the original's, which may belong to another test's block.
    const int migratedPort = test::freeLoopbackPort();
    sheet.findChild<QSpinBox *>(u"migratedPort"_s)->setValue(migratedPort);
    auto *review = sheet.findChild<QPushButton *>(u"reviewMigration"_s);
    ASSERT_TRUE(review->isEnabled());
    QTest::mouseClick(review, Qt::LeftButton);
    auto *create = sheet.findChild<QPushButton *>(u"createMigratedService"_s);
    ASSERT_TRUE(test::waitUntil([&] { return create->isVisible() && create->isEnabled(); }, 120s))
        << sheet.findChild<ErrorLine *>(u"migrationError"_s)->message().toStdString();
    EXPECT_TRUE(sheet.findChild<QLabel *>(u"migrationReleases"_s)->text().endsWith(u" → 10.11.99"_s));
    EXPECT_FALSE(sheet.findChild<QLineEdit *>(u"migratedName"_s)->isEnabled())
        << "the reviewed form is fixed";
    QTest::mouseClick(create, Qt::LeftButton);
    ASSERT_TRUE(test::waitUntil([&] { return completed.has_value(); }, 300s))
        << sheet.findChild<ErrorLine *>(u"migrationError"_s)->message().toStdString();
    EXPECT_FALSE(sheet.isVisible());
    EXPECT_EQ(completed->name, u"shop upgraded"_s);
    EXPECT_EQ(completed->port, migratedPort);
    test::awaitWithin(services.startProcess(*completed, false), 120s);
    ASSERT_TRUE(services.status(completed->id).isRunning()) << services.logs(*completed).toStdString();
    EXPECT_EQ(mariaDB(services, *completed, u"SELECT COUNT(*), MAX(note) FROM shop.orders"_s),
              u"3\tsecond"_s);
    test::awaitWithin(services.stop(*completed), 60s);
}

TEST(ServicePanels, AWebSocketServerCreatedInItsSheetRunsAndAnswersOnItsPort)
{
    MessageBoxScript::script();
    test::ModelInHome home;
    test::useLocalComposerRepository(home.root());
    home.load();
    ASSERT_TRUE(home->runtimes().composerPath().has_value()) << "Debian's Composer is found";
    ReverbView panel(servicesContextOf(home.model()));
    panel.show();
    EXPECT_TRUE(panel.findChild<EmptyPanel *>()->isVisible());
    auto *create = panel.findChild<QPushButton *>(u"newReverbServer"_s);
    ASSERT_TRUE(create->isEnabled());
    QTest::mouseClick(create, Qt::LeftButton);
    ReverbConfigurationSheet *sheet = nullptr;
    ASSERT_TRUE(
        test::waitUntil([&] { return (sheet = panel.findChild<ReverbConfigurationSheet *>()) != nullptr; }));
    auto *port = sheet->findChild<QLineEdit *>(u"reverbPort"_s);
    EXPECT_EQ(sheet->findChild<QLineEdit *>(u"reverbName"_s)->text(), u"Local Reverb"_s);
    EXPECT_EQ(sheet->findChild<QLineEdit *>(u"reverbOrigins"_s)->text(), u"localhost, 127.0.0.1"_s);
    EXPECT_FALSE(sheet->findChild<QComboBox *>(u"reverbPHP"_s)->currentText().isEmpty());
    port->setText(u"19 080"_s);
    QTest::mouseClick(sheet->findChild<QPushButton *>(u"saveReverb"_s), Qt::LeftButton);
    EXPECT_EQ(sheet->findChild<ErrorLine *>(u"reverbError"_s)->message(), u"Enter a numeric port."_s);
    const quint16 chosen = test::freeLoopbackPort();
    port->selectAll();
    QTest::keyClicks(port, QString::number(chosen));
    EXPECT_EQ(sheet->findChild<ErrorLine *>(u"reverbError"_s)->message(), QString())
        << "the refusal goes with the port it refused";
    sheet->findChild<QLineEdit *>(u"reverbName"_s)->setText(u"Chat"_s);
    sheet->findChild<QLineEdit *>(u"reverbOrigins"_s)->setText(u"App.test"_s);
    test::saveScreenshot(*sheet, u"services"_s, u"reverb-configuration-sheet"_s);
    QTest::mouseClick(sheet->findChild<QPushButton *>(u"saveReverb"_s), Qt::LeftButton);
    ASSERT_TRUE(test::waitUntil([&] { return home->reverb().instances().size() == 1; }, 300s))
        << sheet->findChild<ErrorLine *>(u"reverbError"_s)->message().toStdString();
    const ReverbInstance server = home->reverb().instances().front();
    EXPECT_EQ(server.allowedOrigins, QStringList{u"app.test"_s});
    ASSERT_TRUE(test::waitUntil([&] {
        return panel.findChild<ReverbConfigurationSheet *>() == nullptr ||
               !panel.findChild<ReverbConfigurationSheet *>()->isVisible();
    }));
    EXPECT_EQ(panel.findChild<QLabel *>(u"reverbAddress"_s)->text(), u"ws://127.0.0.1:%1"_s.arg(chosen));

    QTest::mouseClick(panel.findChild<QPushButton *>(u"reverbRun"_s), Qt::LeftButton);
    ASSERT_TRUE(test::waitUntil([&] { return home->reverb().runningIDs().contains(server.id); }, 60s))
        << panel.findChild<ErrorLine *>(u"reverbMessage"_s)->message().toStdString();
    QTcpSocket socket;
    socket.connectToHost(u"127.0.0.1"_s, chosen);
    ASSERT_TRUE(socket.waitForConnected(5000));
    QByteArray answer;
    while (!answer.endsWith('\n') && socket.waitForReadyRead(5000)) {
        answer += socket.readAll();
    }
    EXPECT_TRUE(answer.contains(server.appKey.toUtf8())) << answer.constData();
    EXPECT_EQ(panel.findChild<StatusBadge *>(u"reverbState"_s)->label(), u"Running"_s);
    EXPECT_FALSE(panel.findChild<QPushButton *>(u"reverbRemove"_s)->isEnabled());
    panel.findChild<QToolButton *>(u"reverbCredentials"_s)->click();
    EXPECT_TRUE(
        panel.findChild<QLabel *>(u"reverbSnippet"_s)->text().contains(u"REVERB_PORT=%1"_s.arg(chosen)));
    test::saveScreenshot(panel, u"services"_s, u"reverb"_s);
    QTest::mouseClick(panel.findChild<QPushButton *>(u"reverbRun"_s), Qt::LeftButton);
    ASSERT_TRUE(test::waitUntil([&] { return home->reverb().runningIDs().empty(); }, 30s));
    QTest::mouseClick(panel.findChild<QPushButton *>(u"reverbDone"_s), Qt::LeftButton);
    EXPECT_FALSE(panel.isVisible());
}

} // namespace
} // namespace kiv
