// The account handoff between Debian's real servers, started outside KIV: a MariaDB source and a
// MariaDB destination reached the way a managed instance is, and a PostgreSQL 15 source.
#include "core/externaldb/copy/ExternalDatabaseAccountHandoff.h"

#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QUuid>

#include <gtest/gtest.h>

#include "RealDatabaseServers.h"
#include "core/externaldb/connections/ExternalDatabaseConnection.h"
#include "core/externaldb/copy/ExternalDatabaseCopyTarget.h"
#include "core/externaldb/copy/HandoffError.h"
#include "core/foundation/SyncWait.h"
#include "core/services/instances/ServiceDatabaseCredentials.h"
#include "support/TestEnvironment.h"
#include "support/Unprivileged.h"

namespace kiv {
namespace {

using namespace Qt::StringLiterals;
using Handoff = ExternalDatabaseAccountHandoff;

QString refusalOf(const std::function<void()> &action)
{
    try {
        action();
    } catch (const HandoffError &error) {
        return error.message();
    }
    return u"accepted"_s;
}

ExternalDatabaseClient::Context clientContext(const QString &root)
{
    return ExternalDatabaseClient::Context{root, {}, ExternalDatabaseClient::SearchPlaces::standard()};
}

TEST(ExternalDatabaseAccountHandoffWithServers, HandsMariaDBAccountsOverAndNoticesARevokedSelect)
{
    test::RealMariaDB source;
    test::RealMariaDB destination;
    ASSERT_TRUE(source.isReady() && destination.isReady());
    ASSERT_TRUE(source.run(
        u"CREATE TABLE shop.orders (id INT, total INT, note TEXT); CREATE DATABASE other; "
        u"CREATE USER 'admin'@'127.0.0.1' IDENTIFIED BY 'admin-secret'; "
        u"GRANT ALL PRIVILEGES ON *.* TO 'admin'@'127.0.0.1' WITH GRANT OPTION; "
        u"CREATE ROLE reader; GRANT SELECT ON shop.* TO reader; CREATE ROLE auditor; GRANT reader TO "
        u"auditor; "
        u"CREATE USER 'app'@'localhost' IDENTIFIED BY 'app-secret'; GRANT reader TO 'app'@'localhost'; "
        u"SET DEFAULT ROLE reader FOR 'app'@'localhost'; "
        u"GRANT SELECT (total), UPDATE (total) ON shop.orders TO 'app'@'localhost'; "
        u"GRANT INSERT ON shop.* TO 'app'@'localhost'; GRANT SELECT ON other.* TO 'app'@'localhost'; "
        u"CREATE USER 'relay'@'localhost' IDENTIFIED BY 'relay-secret'; "
        u"GRANT PROXY ON 'app'@'localhost' TO 'relay'@'localhost'; "
        u"CREATE USER 'either'@'localhost' IDENTIFIED VIA mysql_native_password USING "
        u"PASSWORD('either-secret') "
        u"OR unix_socket;"_s));

    test::TemporaryDataRoot root;
    ExternalDatabaseConnection connection = ExternalDatabaseConnection::make(
        QUuid::createUuid(), u"Source"_s, ServiceKind::mariaDB, u"127.0.0.1"_s, source.port(), std::nullopt,
        u"admin"_s, std::nullopt, u"Other"_s);
    const Handoff inventory = syncWait(Handoff::inspect(
        connection, u"admin-secret"_s, clientContext(root.path()), std::nullopt, std::nullopt));
    const auto hasAccount = [&](const QString &user) {
        return std::any_of(inventory.mysqlAccounts.begin(), inventory.mysqlAccounts.end(),
                           [&](const Handoff::MySQLAccount &a) { return a.user == user; });
    };
    EXPECT_TRUE(hasAccount(u"reader"_s) && hasAccount(u"app"_s) && !hasAccount(u"mariadb.sys"_s));
    EXPECT_FALSE(inventory.mysqlProxies.empty());
    const auto either = std::find_if(inventory.mysqlAccounts.begin(), inventory.mysqlAccounts.end(),
                                     [](const Handoff::MySQLAccount &a) { return a.user == u"either"; });
    ASSERT_NE(either, inventory.mysqlAccounts.end());
    EXPECT_EQ(either->alternatives.value_or(std::vector<Handoff::MySQLAuthentication>{}).size(), 2U);
    EXPECT_EQ(syncWait(Handoff::inspect(connection, u"admin-secret"_s, clientContext(root.path()),
                                        std::nullopt, std::nullopt))
                  .fingerprint(),
              inventory.fingerprint());

    const ServiceInstance instance =
        ServiceInstance::make(QUuid::createUuid(), u"Copy"_s, ServiceKind::mariaDB, destination.port(),
                              u"Default"_s, false, false, QDateTime::currentDateTimeUtc(), u"kiv"_s, false);
    // Debian puts its server in /usr/sbin and the clients in /usr/bin; the target finds clients
    // beside the program it is given.
    const ExternalDatabaseCopyTarget target{instance, u"/usr/bin/mariadb"_s, DataRoot(root.path())};
    syncWait(inventory.prepare(target));
    const ServiceDatabaseCredentials::Credentials management =
        ServiceDatabaseCredentials::readMySQL(instance, DataRoot(root.path()));
    EXPECT_TRUE(management.username.startsWith(u"kiv_import_"_s));
    // The restore runs as the management identity, as a copy's would.
    syncWait(target.query(u"CREATE TABLE shop.orders (id INT, total INT, note TEXT)"_s));
    syncWait(inventory.finish(target, {u"shop"_s}));
    syncWait(inventory.verify(target, {u"shop"_s}));
    EXPECT_EQ(syncWait(target.query(u"SELECT COUNT(*) FROM information_schema.SCHEMA_PRIVILEGES WHERE "
                                    u"TABLE_SCHEMA='other'"_s)),
              u"0"_s);

    syncWait(target.query(u"REVOKE SELECT ON shop.* FROM reader"_s));
    EXPECT_EQ(
        refusalOf([&] { syncWait(inventory.verify(target, {u"shop"_s})); }),
        u"The imported database privileges did not match their source. Missing: SELECT. The source data is "
        u"unchanged."_s);
}

TEST(ExternalDatabaseAccountHandoffWithServers, HandsOverAStockMariaDBWithItsTestDatabaseAndPublicRole)
{
    // The installer's PUBLIC role, its anonymous accounts and a root that signs in through the
    // socket or with a password that does not exist; the PUBLIC role also holds a privilege of the
    // user's own. Then root's password as each documented way gives it one: each stores root's
    // methods in a form of its own.
    struct Case
    {
        const char *label;
        QString rootPassword;
    };
    const Case cases[] = {
        {"as installed", {}},
        {"ALTER USER", u"ALTER USER 'root'@'localhost' IDENTIFIED BY 'root-secret';"_s},
        {"SET PASSWORD", u"SET PASSWORD FOR 'root'@'localhost' = PASSWORD('root-secret');"_s},
        {"secure installation",
         u"UPDATE mysql.global_priv SET priv=json_set(priv, '$.plugin', 'mysql_native_password', "
         u"'$.authentication_string', PASSWORD('root-secret')) WHERE User='root'; "
         u"DELETE FROM mysql.global_priv WHERE User=''; "
         u"DELETE FROM mysql.global_priv WHERE User='root' AND Host NOT IN ('localhost', '127.0.0.1', "
         u"'::1'); "
         u"DROP DATABASE IF EXISTS test; DELETE FROM mysql.db WHERE Db='test' OR Db='test\\\\_%'; "
         u"FLUSH PRIVILEGES;"_s},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        test::RealMariaDB source({.stock = true});
        test::RealMariaDB destination;
        ASSERT_TRUE(source.isReady() && destination.isReady());
        // Root's own change comes last: after it, root no longer signs in through the socket.
        ASSERT_TRUE(source.run(u"CREATE USER 'admin'@'127.0.0.1' IDENTIFIED BY 'admin-secret'; "
                               u"GRANT ALL PRIVILEGES ON *.* TO 'admin'@'127.0.0.1' WITH GRANT OPTION; "
                               u"GRANT SELECT ON shop.* TO PUBLIC; "_s +
                               c.rootPassword));
        test::TemporaryDataRoot root;
        const ExternalDatabaseConnection connection = ExternalDatabaseConnection::make(
            QUuid::createUuid(), u"Source"_s, ServiceKind::mariaDB, u"127.0.0.1"_s, source.port(),
            std::nullopt, u"admin"_s, std::nullopt, u"Other"_s);
        const Handoff inventory = syncWait(Handoff::inspect(
            connection, u"admin-secret"_s, clientContext(root.path()), std::nullopt, std::nullopt));
        const ServiceInstance instance = ServiceInstance::make(
            QUuid::createUuid(), u"Copy"_s, ServiceKind::mariaDB, destination.port(), u"Default"_s, false,
            false, QDateTime::currentDateTimeUtc(), u"kiv"_s, false);
        const ExternalDatabaseCopyTarget target{instance, u"/usr/bin/mariadb"_s, DataRoot(root.path())};
        const auto handOver = [&] {
            syncWait(inventory.prepare(target));
            syncWait(target.query(u"CREATE TABLE IF NOT EXISTS shop.orders (id INT)"_s));
            syncWait(inventory.finish(target, {u"shop"_s}));
            syncWait(inventory.verify(target, {u"shop"_s}));
        };
        ASSERT_EQ(refusalOf(handOver), u"accepted"_s);
        EXPECT_EQ(syncWait(target.query(u"SELECT COUNT(*) FROM mysql.user WHERE User=''"_s)), u"0"_s)
            << "the installer's anonymous accounts stay behind";
        EXPECT_EQ(syncWait(target.query(u"SELECT GROUP_CONCAT(PRIVILEGE_TYPE) FROM "
                                        u"information_schema.SCHEMA_PRIVILEGES WHERE GRANTEE=\"'PUBLIC'@''\" "
                                        u"AND TABLE_SCHEMA='shop'"_s)),
                  u"SELECT"_s);
        if (!c.rootPassword.isEmpty()) {
            // Root came over with the password the user gave it.
            QProcess client;
            client.start(u"/usr/bin/mariadb"_s,
                         {u"--no-defaults"_s, u"--socket="_s + destination.folder() + u"/mysqld.sock"_s,
                          u"--user=root"_s, u"--password=root-secret"_s, u"-N"_s, u"-e"_s,
                          u"SELECT CURRENT_USER()"_s});
            ASSERT_TRUE(client.waitForFinished(30'000));
            EXPECT_EQ(QString::fromUtf8(client.readAllStandardOutput()).trimmed(), u"root@localhost"_s)
                << client.readAllStandardError().toStdString();
        }
    }
}

TEST(ExternalDatabaseAccountHandoffWithServers, RefusesAMariaDBSourceWithAccountLimits)
{
    test::RealMariaDB source;
    ASSERT_TRUE(source.isReady());
    ASSERT_TRUE(source.run(u"CREATE USER 'admin'@'127.0.0.1' IDENTIFIED BY 'admin-secret'; "
                           u"GRANT ALL PRIVILEGES ON *.* TO 'admin'@'127.0.0.1' WITH GRANT OPTION; "
                           u"ALTER USER 'shop'@'%' WITH MAX_STATEMENT_TIME 5;"_s));
    test::TemporaryDataRoot root;
    const ExternalDatabaseConnection connection = ExternalDatabaseConnection::make(
        QUuid::createUuid(), u"Source"_s, ServiceKind::mariaDB, u"127.0.0.1"_s, source.port(), std::nullopt,
        u"admin"_s, std::nullopt, u"Other"_s);
    EXPECT_EQ(refusalOf([&] {
                  syncWait(Handoff::inspect(connection, u"admin-secret"_s, clientContext(root.path()),
                                            std::nullopt, std::nullopt));
              }),
              u"This installation uses custom account limits or password-history and expiry policies. Import "
              u"it with "
              u"the vendor tools so those requirements remain intact. No destination was created."_s);
    EXPECT_EQ(refusalOf([&] {
                  syncWait(Handoff::inspect(connection, u"wrong"_s, clientContext(root.path()), std::nullopt,
                                            std::nullopt));
              }),
              u"KIV needs a database administrator account to preserve existing logins and permissions. No "
              u"destination was created."_s);
}

/// Runs SQL on a test PostgreSQL as its superuser over the trusted local socket.
void asPostgres(const test::RealPostgres &server, const QString &sql)
{
    QProcess client;
    client.start(u"/usr/lib/postgresql/15/bin/psql"_s,
                 {u"--no-psqlrc"_s, u"-h"_s, server.socketFolder(), u"-p"_s, QString::number(server.port()),
                  u"-U"_s, u"postgres"_s, u"-d"_s, u"postgres"_s, u"-v"_s, u"ON_ERROR_STOP=1"_s, u"-c"_s,
                  sql});
    ASSERT_TRUE(client.waitForFinished(30'000));
    ASSERT_EQ(client.exitCode(), 0) << client.readAllStandardError().toStdString();
}

TEST(ExternalDatabaseAccountHandoffWithServers, ReadsPostgreSQLRolesMembershipsAndTheirAuthenticationRules)
{
    test::RealPostgres source;
    ASSERT_TRUE(source.isReady());
    asPostgres(source,
               u"CREATE ROLE readers NOLOGIN; CREATE ROLE app LOGIN PASSWORD 'app-secret' CONNECTION LIMIT 5 "
               u"VALID UNTIL '2040-01-01 00:00:00+00'; GRANT readers TO app WITH ADMIN OPTION; "
               u"GRANT pg_read_all_data TO readers;"_s);
    test::TemporaryDataRoot root;
    const ExternalDatabaseConnection connection = ExternalDatabaseConnection::make(
        QUuid::createUuid(), u"Source"_s, ServiceKind::postgresql, u"127.0.0.1"_s, source.port(),
        source.socketFolder(), u"postgres"_s, u"postgres"_s, u"Other"_s);
    const auto read = [&] {
        return syncWait(
            Handoff::inspect(connection, QString(), clientContext(root.path()), std::nullopt, std::nullopt));
    };
    const Handoff inventory = read();
    QStringList roles;
    for (const Handoff::PostgreSQLRole &role : inventory.pgRoles) {
        roles << role.name;
    }
    EXPECT_EQ(roles, (QStringList{u"app"_s, u"postgres"_s, u"readers"_s, u"shop"_s}));
    const Handoff::PostgreSQLRole &app = inventory.pgRoles.front();
    EXPECT_EQ(app.limit, 5);
    EXPECT_TRUE(app.password && app.password->startsWith(u"SCRAM-SHA-256$"_s));
    EXPECT_TRUE(app.validUntil.has_value());
    ASSERT_EQ(inventory.pgMemberships.size(), 2U);
    EXPECT_EQ(inventory.pgMemberships[0], (Handoff::PostgreSQLMembership{u"pg_read_all_data"_s, u"readers"_s,
                                                                         false, std::nullopt, std::nullopt}));
    EXPECT_EQ(inventory.pgMemberships[1],
              (Handoff::PostgreSQLMembership{u"readers"_s, u"app"_s, true, std::nullopt, std::nullopt}));
    ASSERT_TRUE(inventory.pgAuthPolicy.has_value());
    EXPECT_EQ(read().fingerprint(), inventory.fingerprint());

    asPostgres(source, u"ALTER ROLE app SET search_path = shop"_s);
    EXPECT_EQ(refusalOf(read),
              u"This PostgreSQL installation has custom role or database session settings. Import it with "
              u"the vendor "
              u"tools so settings such as search_path remain intact. No destination was created."_s);
}

TEST(ExternalDatabaseAccountHandoffWithServers, ReadsAClusterMadeAsDebiansPackageMakesIt)
{
    // The package's cluster keeps its rules outside the data folder and lets system accounts in
    // on the socket by their names, which a server of KIV's own cannot check: it is refused.
    test::RealPostgres source({.packaged = true});
    ASSERT_TRUE(source.isReady());
    ASSERT_TRUE(source.run(u"ALTER ROLE postgres PASSWORD 'admin-secret'; CREATE ROLE app LOGIN PASSWORD "
                           u"'app-secret'; GRANT pg_read_all_data TO app;"_s));
    test::TemporaryDataRoot root;
    const ExternalDatabaseConnection connection = ExternalDatabaseConnection::make(
        QUuid::createUuid(), u"Source"_s, ServiceKind::postgresql, u"127.0.0.1"_s, source.port(),
        std::nullopt, u"postgres"_s, u"postgres"_s, u"Other"_s);
    const auto read = [&] {
        return syncWait(Handoff::inspect(connection, u"admin-secret"_s, clientContext(root.path()),
                                         std::nullopt, std::nullopt));
    };
    EXPECT_EQ(refusalOf(read), u"Local authentication methods or options require a manual migration. KIV has "
                               u"left the original installation unchanged."_s);

    // With the socket's rules asking for passwords, as the package's notes suggest, it reads,
    // and none of the server's own roles, nor their memberships among themselves, is carried.
    QFile rules(source.authenticationFile());
    ASSERT_TRUE(rules.open(QIODevice::ReadOnly));
    const QString stock = QString::fromUtf8(rules.readAll());
    rules.close();
    ASSERT_TRUE(stock.contains(u" peer\n"_s));
    ASSERT_TRUE(rules.open(QIODevice::WriteOnly | QIODevice::Truncate));
    rules.write(QString(stock).replace(u" peer\n"_s, u" scram-sha-256\n"_s).toUtf8());
    rules.close();
    ASSERT_TRUE(source.run(u"SELECT pg_reload_conf()"_s));
    const Handoff inventory = read();
    QStringList roles;
    for (const Handoff::PostgreSQLRole &role : inventory.pgRoles) {
        roles << role.name;
    }
    EXPECT_EQ(roles, (QStringList{u"app"_s, u"postgres"_s, u"shop"_s}));
    ASSERT_EQ(inventory.pgMemberships.size(), 1U);
    EXPECT_EQ(inventory.pgMemberships[0], (Handoff::PostgreSQLMembership{u"pg_read_all_data"_s, u"app"_s,
                                                                         false, std::nullopt, std::nullopt}));
    ASSERT_TRUE(inventory.pgAuthPolicy.has_value());
    EXPECT_TRUE(inventory.pgAuthPolicy->rules.contains(
        u"host all \"app\",\"postgres\",\"shop\" 127.0.0.1/32 scram-sha-256"_s));
}

/// Whether `role` signs in to the server over 127.0.0.1 with `password`.
bool signsIn(int port, const QString &role, const QString &password)
{
    QProcess client;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(u"PGPASSWORD"_s, password);
    client.setProcessEnvironment(environment);
    client.start(u"/usr/lib/postgresql/15/bin/psql"_s,
                 {u"--no-psqlrc"_s, u"--no-password"_s, u"-h"_s, u"127.0.0.1"_s, u"-p"_s,
                  QString::number(port), u"-U"_s, role, u"-d"_s, u"postgres"_s, u"-tAc"_s, u"SELECT 1"_s});
    return client.waitForFinished(30'000) && client.exitStatus() == QProcess::NormalExit &&
           client.exitCode() == 0;
}

TEST(ExternalDatabaseAccountHandoffWithServers, HandsPostgreSQLRolesAndTheirRulesToADestinationManagedAsKiv)
{
    // The destination server runs as the test's user and must read the authentication file the
    // handoff writes owner-only.
    if (test::isRoot()) {
        EXPECT_EQ(test::rerunCurrentTestAsNobody(), 0);
        return;
    }
    test::RealPostgres source;
    ASSERT_TRUE(source.isReady());
    asPostgres(source, u"CREATE ROLE readers NOLOGIN; CREATE ROLE app LOGIN PASSWORD 'app-secret' "
                       u"CONNECTION LIMIT 5; GRANT readers TO app; "
                       u"CREATE ROLE stranger LOGIN PASSWORD 'stranger-secret';"_s);
    {
        QFile rules(source.dataFolder() + u"/pg_hba.conf"_s);
        ASSERT_TRUE(rules.open(QIODevice::WriteOnly | QIODevice::Truncate));
        rules.write("local all all trust\n"
                    "host all app 127.0.0.1/32 scram-sha-256\n"
                    "host all shop 127.0.0.1/32 md5\n"
                    "host all all 10.0.0.0/8 reject\n");
    }
    asPostgres(source, u"SELECT pg_reload_conf()"_s);

    test::TemporaryDataRoot root;
    const ExternalDatabaseConnection connection = ExternalDatabaseConnection::make(
        QUuid::createUuid(), u"Source"_s, ServiceKind::postgresql, u"127.0.0.1"_s, source.port(),
        source.socketFolder(), u"postgres"_s, u"postgres"_s, u"Other"_s);
    const Handoff inventory = syncWait(
        Handoff::inspect(connection, QString(), clientContext(root.path()), std::nullopt, std::nullopt));
    ASSERT_TRUE(inventory.pgAuthPolicy.has_value());

    // A managed instance's superuser is KIV's own role, so the source's "postgres" is an
    // ordinary role to carry over.
    const QUuid id = QUuid::createUuid();
    const QString data = DataRoot(root.path()).serviceFolder(id) + u"/data"_s;
    test::RealPostgres destination(
        {.superuser = u"kiv_admin"_s, .trustLoopback = true, .shopAccount = false, .dataFolder = data});
    ASSERT_TRUE(destination.isReady());
    ASSERT_TRUE(destination.run(u"CREATE ROLE kiv LOGIN CREATEDB"_s));
    const ServiceInstance instance =
        ServiceInstance::make(id, u"Copy"_s, ServiceKind::postgresql, destination.port(), u"15"_s, false,
                              false, QDateTime::currentDateTimeUtc(), u"kiv"_s, false);
    const test::ManagedSocketLink link(instance, destination.socketFolder());
    const ExternalDatabaseCopyTarget target{instance, u"/usr/lib/postgresql/15/bin/postgres"_s,
                                            DataRoot(root.path())};
    syncWait(inventory.prepare(target));
    syncWait(inventory.finish(target, {}));
    syncWait(inventory.verify(target, {}));

    QFile written(data + u"/pg_hba.conf"_s);
    ASSERT_TRUE(written.open(QIODevice::ReadOnly));
    EXPECT_EQ(QString::fromUtf8(written.readAll()), inventory.pgAuthPolicy->contents(u"kiv"_s));
    EXPECT_EQ(written.permissions() &
                  ~(QFile::ReadOwner | QFile::WriteOwner | QFile::ReadUser | QFile::WriteUser),
              QFile::Permissions());

    // The password hashes came over, and only the carried rules let anyone in.
    EXPECT_TRUE(signsIn(destination.port(), u"app"_s, u"app-secret"_s));
    EXPECT_TRUE(signsIn(destination.port(), u"shop"_s, test::awkwardPassword()));
    EXPECT_FALSE(signsIn(destination.port(), u"app"_s, u"wrong"_s));
    EXPECT_FALSE(signsIn(destination.port(), u"stranger"_s, u"stranger-secret"_s));
    syncWait(target.query(u"CREATE ROLE outsider LOGIN PASSWORD 'outsider-secret'"_s));
    EXPECT_FALSE(signsIn(destination.port(), u"outsider"_s, u"outsider-secret"_s));

    syncWait(target.query(u"REVOKE readers FROM app"_s));
    EXPECT_EQ(refusalOf([&] { syncWait(inventory.verify(target, {})); }),
              u"The imported PostgreSQL account settings did not match their source. The source data is "
              u"unchanged."_s);
}

} // namespace
} // namespace kiv
