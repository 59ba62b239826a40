// The extensions card of a running PostgreSQL's detail, the server and Debian's PostGIS and
// pgRouting from the signed local origin: a declined confirmation changes nothing, pgRouting
// enables its PostGIS dependency with it, and "Remove from Database…" in its menu takes pgRouting
// away and leaves PostGIS, as psql's \dx shows each time.
#include <QLabel>
#include <QMenu>
#include <QProcess>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>
#include <QToolButton>

#include <gtest/gtest.h>

#include "ModelInHome.h"
#include "app/shell/AreaContexts.h"
#include "app/support/ErrorLine.h"
#include "app/support/MessageBoxes.h"
#include "app/views/services/PostgresExtensionsView.h"
#include "app/views/services/ServiceDetail.h"
#include "core/services/registry/ServiceManager.h"
#include "package-kit/LoopbackPackageOrigin.h"
#include "package-kit/ServicePackageFixture.h"
#include "package-kit/TestSigningKey.h"
#include "support/EventWait.h"
#include "support/TestEnvironment.h"
#include "support/Unprivileged.h"

namespace kiv {
namespace {

using namespace Qt::StringLiterals;
using namespace std::chrono_literals;
namespace Fixture = test::ServicePackageFixture;

QString installedExtensions(ServiceManager &services, const ServiceInstance &instance)
{
    QProcess client;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(u"PGHOST"_s, u"127.0.0.1"_s);
    environment.insert(u"PGPORT"_s, QString::number(instance.port));
    environment.insert(u"PGUSER"_s, instance.managedUsername);
    environment.insert(u"PGDATABASE"_s, u"postgres"_s);
    client.setProcessEnvironment(environment);
    client.start(*services.clientExecutable(instance),
                 {u"-X"_s, u"-At"_s, u"-c"_s,
                  u"SELECT string_agg(extname, ',' ORDER BY extname) FROM pg_extension"_s});
    client.waitForFinished(30'000);
    return QString::fromUtf8(client.readAllStandardOutput() + client.readAllStandardError()).trimmed();
}

TEST(PostgresExtensionsView, DeclinesEnablesWithDependencyAndRemovesFromTheDatabase)
{
    // PostgreSQL refuses to run as root.
    if (test::isRoot()) {
        EXPECT_EQ(test::rerunCurrentTestAsNobody(), 0);
        return;
    }
    MessageBoxScript::script();
    QTemporaryDir served;
    test::LoopbackPackageOrigin origin{served.path()};
    test::TestSigningKey key;
    Fixture::publish(origin, Fixture::postgreSQLWithExtensions());
    Fixture::publishCatalogue(origin, key, {Fixture::postgreSQLWithExtensions().package});
    test::ModelInHome home{PackageSource{.origin = origin.origin(), .publicKey = key.publicKey()},
                           origin.sessionConfiguration()};
    home.load();
    ServiceManager &services = home->services();
    const ServiceInstance postgres =
        test::awaitWithin(services.add(ServiceKind::postgresql, u"maps"_s, test::freeLoopbackPort(),
                                       Fixture::postgreSQLWithExtensions().package.compatibilityLine, false),
                          240s);
    test::awaitWithin(services.startProcess(postgres, false), 120s);
    ASSERT_TRUE(services.status(postgres.id).isRunning())
        << services.lastError().value_or(u""_s).toStdString();

    ServiceDetail detail(servicesContextOf(home.model()), postgres.id);
    detail.resize(700, 1100);
    detail.show();
    auto *card = detail.findChild<PostgresExtensionsView *>(u"postgresExtensions"_s);
    ASSERT_NE(card, nullptr);
    const auto row = [&](const QString &extension) {
        return card->findChild<QWidget *>(u"extension-"_s + extension);
    };
    const auto status = [&](const QString &extension) {
        return row(extension)->findChild<QLabel *>(u"extensionStatus"_s)->text();
    };
    const auto failure = [&] {
        return card->findChild<ErrorLine *>(u"extensionsError"_s)->message().toStdString();
    };
    const auto enable = [&](const QString &extension) {
        return row(extension)->findChild<QPushButton *>(u"enableExtension"_s);
    };
    ASSERT_TRUE(test::waitUntil(
        [&] {
            return status(u"postgis"_s).startsWith(u"Available · "_s) &&
                   status(u"pgrouting"_s).startsWith(u"Available · "_s);
        },
        60s))
        << status(u"pgrouting"_s).toStdString() << " " << failure();

    // Declined: nothing is asked of PostgreSQL.
    MessageBoxScript::answerNext(false);
    QTest::mouseClick(enable(u"pgrouting"_s), Qt::LeftButton);
    EXPECT_EQ(MessageBoxScript::takeShown().value(0).section(u": "_s, 0, 0),
              u"Enable pgRouting in postgres?"_s);
    EXPECT_TRUE(enable(u"pgrouting"_s)->isVisible());
    EXPECT_EQ(installedExtensions(services, postgres), u"plpgsql"_s);

    // pgRouting brings PostGIS along.
    MessageBoxScript::answerNext(true);
    QTest::mouseClick(enable(u"pgrouting"_s), Qt::LeftButton);
    ASSERT_TRUE(test::waitUntil(
        [&] {
            return status(u"pgrouting"_s).startsWith(u"Enabled · "_s) &&
                   status(u"postgis"_s).startsWith(u"Enabled · "_s);
        },
        120s))
        << status(u"pgrouting"_s).toStdString() << " " << failure();
    EXPECT_EQ(installedExtensions(services, postgres), u"pgrouting,plpgsql,postgis"_s);
    EXPECT_FALSE(enable(u"pgrouting"_s)->isVisible());
    auto *actions = row(u"pgrouting"_s)->findChild<QToolButton *>(u"extensionActions"_s);
    ASSERT_TRUE(actions->isVisible());

    // Its menu removes it from the database alone.
    MessageBoxScript::takeShown();
    MessageBoxScript::answerNext(true);
    QAction *remove = actions->menu()->findChild<QAction *>(u"removeExtension"_s);
    ASSERT_NE(remove, nullptr);
    remove->trigger();
    ASSERT_TRUE(test::waitUntil([&] { return status(u"pgrouting"_s).startsWith(u"Available · "_s); }, 120s))
        << status(u"pgrouting"_s).toStdString() << " " << failure();
    EXPECT_EQ(MessageBoxScript::takeShown().value(0).section(u": "_s, 0, 0),
              u"Remove pgRouting from postgres?"_s);
    EXPECT_TRUE(status(u"postgis"_s).startsWith(u"Enabled · "_s));
    EXPECT_EQ(installedExtensions(services, postgres), u"plpgsql,postgis"_s);
    EXPECT_TRUE(failure().empty()) << failure();
    test::awaitWithin(services.stop(postgres));
}

} // namespace
} // namespace kiv
