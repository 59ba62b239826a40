// The MySQL-family body of a version migration between two of Debian's MariaDB servers started
// outside KIV: one stands for the running snapshot, the other for the new destination.
#include "core/upgrades/servicemigration/ServiceMigrationManager.h"

#include <sys/stat.h>

#include <QFile>
#include <QProcess>
#include <QProcessEnvironment>
#include <QTemporaryDir>
#include <QUuid>

#include <gtest/gtest.h>

#include "MigrationTestServers.h"
#include "RealDatabaseServers.h"
#include "core/externaldb/connections/ExternalDatabaseConnection.h"
#include "core/externaldb/copy/ExternalDatabaseAccountHandoff.h"
#include "core/services/instances/ServiceDatabaseCredentials.h"
#include "support/EventWait.h"
#include "support/TestEnvironment.h"

namespace kiv {
namespace {

using namespace Qt::StringLiterals;
using Handoff = ExternalDatabaseAccountHandoff;

/// Whether `user` signs in with `password` and reads `table`; the password goes through the
/// environment, as a test may.
QString readAs(int port, const QString &user, const QString &password, const QString &sql)
{
    QProcess client;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(u"MYSQL_PWD"_s, password);
    client.setProcessEnvironment(environment);
    client.start(u"/usr/bin/mariadb"_s, {u"--no-defaults"_s, u"--user="_s + user, u"--protocol=TCP"_s,
                                         u"--host=127.0.0.1"_s, u"--port="_s + QString::number(port),
                                         u"--batch"_s, u"--skip-column-names"_s, u"-e"_s, sql});
    if (!client.waitForFinished(30'000) || client.exitCode() != 0) {
        return u"refused"_s;
    }
    return QString::fromUtf8(client.readAllStandardOutput()).trimmed();
}

int permissionsOf(const QString &path)
{
    struct stat status = {};
    return ::stat(QFile::encodeName(path).constData(), &status) == 0
               ? static_cast<int>(status.st_mode & 07777)
               : -1;
}

struct Migration
{
    test::TemporaryDataRoot root;
    QTemporaryDir package;
    QTemporaryDir recovery;
    ExternalDatabaseClient::VerifiedRuntime runtime;

    Migration()
        : runtime(test::debianMariaDBRuntime(package.path(), root.path()))
    {}

    Handoff accountsOf(int port) const
    {
        const ExternalDatabaseConnection connection = ExternalDatabaseConnection::make(
            QUuid::createUuid(), u"Snapshot"_s, ServiceKind::mariaDB, u"127.0.0.1"_s, port, std::nullopt,
            u"root"_s, std::nullopt, u"KIV"_s);
        const ExternalDatabaseClient::Context context{
            root.path(), {}, ExternalDatabaseClient::SearchPlaces::standard()};
        return test::awaitWithin(Handoff::inspect(connection, QString(), context, std::nullopt, runtime));
    }

    QString run(const ServiceInstance &source, const ServiceInstance &target) const
    {
        return test::awaitOutcome(ServiceMigrationManager::migrateMySQL(
                                      source, target, runtime, runtime, recovery.path(),
                                      accountsOf(source.port),
                                      ServiceMigrationManager::EngineContext{DataRoot(root.path()), {}, {}}),
                                  std::chrono::minutes(5));
    }

    QString backup() const { return recovery.filePath(u"databases.sql"_s); }
};

TEST(ServiceMigrationManagerMySQL, MovesDatabasesRowsAndAccountsWithTheirPasswords)
{
    test::RealMariaDB snapshot;
    ASSERT_TRUE(snapshot.isReady());
    ASSERT_TRUE(snapshot.run(
        u"CREATE DATABASE blog; CREATE TABLE blog.posts (id INT PRIMARY KEY, title TEXT) ENGINE=InnoDB; "
        u"INSERT INTO blog.posts VALUES (1,'a'),(2,'b'),(3,'c'); CREATE TABLE blog.`tick``s` (id INT); "
        u"INSERT INTO blog.`tick``s` VALUES (7); CREATE VIEW blog.titles AS SELECT title FROM blog.posts; "
        u"CREATE DATABASE `-Tx`; CREATE TABLE `-Tx`.t (id INT); INSERT INTO `-Tx`.t VALUES (1),(2); "
        u"CREATE TABLE shop.orders (id INT, total INT); INSERT INTO shop.orders VALUES (1,10),(2,20); "
        u"CREATE USER 'app'@'%' IDENTIFIED BY 'app-secret'; GRANT SELECT, INSERT ON blog.* TO 'app'@'%';"_s));
    const ServiceInstance source = test::mariaDBInstance(snapshot.port());

    // A destination that already holds a table of its own does not match the source. A database
    // name that could not travel safely is refused first, before the destination is touched.
    test::RealMariaDB crowded;
    ASSERT_TRUE(crowded.isReady());
    ASSERT_TRUE(crowded.run(u"DROP USER 'shop'@'%'; DROP DATABASE shop;"_s));
    {
        Migration migration;
        const ServiceInstance target = test::mariaDBInstance(crowded.port());
        ASSERT_TRUE(snapshot.run(u"CREATE DATABASE `bad name`"_s));
        EXPECT_EQ(
            migration.run(source, target),
            u"This server contains database names requiring a manual vendor-tool migration. The original "
            u"data is unchanged."_s);
        EXPECT_FALSE(ServiceDatabaseCredentials::hasManagedMySQL(target, DataRoot(migration.root.path())));
        EXPECT_FALSE(QFile::exists(migration.backup()));
        ASSERT_TRUE(snapshot.run(u"DROP DATABASE `bad name`"_s));

        ASSERT_TRUE(crowded.run(u"CREATE DATABASE extra; CREATE TABLE extra.t (id INT)"_s));
        EXPECT_EQ(
            migration.run(source, target),
            u"The restored database inventory did not match its source. Recovery files were retained."_s);
        EXPECT_EQ(permissionsOf(migration.backup()), 0600);
    }

    test::RealMariaDB destination;
    ASSERT_TRUE(destination.isReady());
    // The new server starts empty apart from its own administrator.
    ASSERT_TRUE(destination.run(u"DROP USER 'shop'@'%'; DROP DATABASE shop;"_s));
    Migration migration;
    const ServiceInstance target = test::mariaDBInstance(destination.port());
    ASSERT_EQ(migration.run(source, target), u"ok"_s);

    EXPECT_EQ(permissionsOf(migration.backup()), 0600);
    EXPECT_TRUE(ServiceDatabaseCredentials::hasManagedMySQL(target, DataRoot(migration.root.path())));
    // A database named like a dump option arrived as a database.
    EXPECT_EQ(readAs(destination.port(), u"root"_s, {}, u"SELECT COUNT(*) FROM `-Tx`.t"_s), u"2"_s);
    EXPECT_EQ(readAs(destination.port(), u"app"_s, u"app-secret"_s, u"SELECT COUNT(*) FROM blog.posts"_s),
              u"3"_s);
    EXPECT_EQ(readAs(destination.port(), u"app"_s, u"wrong"_s, u"SELECT 1"_s), u"refused"_s);
    EXPECT_EQ(readAs(destination.port(), u"shop"_s, test::awkwardPassword(),
                     u"SELECT SUM(total) FROM shop.orders"_s),
              u"30"_s);
    EXPECT_EQ(readAs(destination.port(), u"app"_s, u"app-secret"_s, u"SELECT COUNT(*) FROM shop.orders"_s),
              u"refused"_s);
    QFile dump(migration.backup());
    ASSERT_TRUE(dump.open(QIODevice::ReadOnly));
    EXPECT_FALSE(dump.readAll().contains("app-secret"));
}

TEST(ServiceMigrationManagerMySQL, RefusesADestinationPackageChangedSinceItWasVerifiedBeforeAnyClientRuns)
{
    Migration migration;
    QTemporaryDir services;
    const ExternalDatabaseClient::VerifiedRuntime changed =
        test::changedPackageRuntime(ServiceKind::mariaDB, services.path());
    const ServiceInstance server = test::mariaDBInstance(1);
    EXPECT_EQ(test::awaitOutcome(ServiceMigrationManager::migrateMySQL(
                  server, server, migration.runtime, changed, migration.recovery.path(), Handoff{},
                  ServiceMigrationManager::EngineContext{DataRoot(migration.root.path()), {}, {}})),
              u"The service package changed during this operation. Its client was not run. Try again."_s);
    EXPECT_FALSE(QFile::exists(services.filePath(u"ran"_s)));
}

TEST(ServiceMigrationManagerMySQL,
     ASourceWithoutDatabasesCarriesOnlyItsAccountsAndTheRunnerTakesAtMostEightKilobytes)
{
    test::RealMariaDB snapshot;
    test::RealMariaDB destination;
    ASSERT_TRUE(snapshot.isReady() && destination.isReady());
    ASSERT_TRUE(
        snapshot.run(u"DROP USER 'shop'@'%'; DROP DATABASE shop; CREATE USER 'solo'@'%' IDENTIFIED BY "
                     u"'solo-secret'; GRANT PROCESS ON *.* TO 'solo'@'%';"_s));
    ASSERT_TRUE(destination.run(u"DROP USER 'shop'@'%'; DROP DATABASE shop;"_s));
    Migration migration;
    ASSERT_EQ(
        migration.run(test::mariaDBInstance(snapshot.port()), test::mariaDBInstance(destination.port())),
        u"ok"_s);
    EXPECT_FALSE(QFile::exists(migration.backup()));
    EXPECT_EQ(readAs(destination.port(), u"solo"_s, u"solo-secret"_s, u"SELECT 1"_s), u"1"_s);

    // The runner on the same server: at most 8 KB of input, the statement with ";" and a line feed.
    const ServiceInstance item = test::mariaDBInstance(snapshot.port());
    const auto select = [&](qsizetype inputBytes) {
        // "SELECT '" + padding + "'" + ";\n"
        const QString sql = u"SELECT '"_s + QString(inputBytes - 11, u'x') + u'\'';
        return test::awaitOutcome(
            ServiceMigrationManager::mysql(sql, item, migration.runtime, DataRoot(migration.root.path())));
    };
    EXPECT_EQ(select(8'192), u"ok"_s);
    EXPECT_EQ(select(8'193), u"Command input exceeds the 8 KB limit."_s);
    EXPECT_EQ(test::awaitWithin(ServiceMigrationManager::mysql(u"SELECT 'a', 'b'"_s, item, migration.runtime,
                                                               DataRoot(migration.root.path()))),
              u"a\tb"_s);
}

} // namespace
} // namespace kiv
