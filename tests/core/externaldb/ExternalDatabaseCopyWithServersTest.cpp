#include <pwd.h>
#include <unistd.h>

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QUuid>

#include <gtest/gtest.h>

#include "RealDatabaseServers.h"
#include "core/externaldb/connections/ExternalDatabaseClient.h"
#include "core/externaldb/copy/ExternalDatabaseCopyFiles.h"
#include "core/externaldb/copy/ExternalDatabaseCopyManager.h"
#include "core/externaldb/copy/ExternalDatabaseCopySource.h"
#include "core/externaldb/copy/ExternalDatabaseCopyTarget.h"
#include "core/externaldb/copy/ExternalDatabaseDumpRelay.h"
#include "core/foundation/KIVError.h"
#include "support/EventWait.h"
#include "support/TestEnvironment.h"

namespace kiv {
namespace {

using namespace Qt::StringLiterals;

const QString postgresPrograms = u"/usr/lib/postgresql/15/bin/"_s;

bool finished(QProcess &process, int milliseconds = 120'000)
{
    if (!process.waitForFinished(milliseconds) || process.exitStatus() != QProcess::NormalExit ||
        process.exitCode() != 0) {
        ADD_FAILURE() << process.program().toStdString() << ": "
                      << process.readAllStandardError().toStdString();
        return false;
    }
    return true;
}

/// Programs run as the postgres account when the tests run as root (the server refuses root).
QStringList asPostgres(const QString &program, const QStringList &arguments)
{
    if (::geteuid() != 0) {
        return QStringList{program} + arguments;
    }
    return QStringList{u"/usr/bin/setpriv"_s, u"--reuid=postgres"_s, u"--regid=postgres"_s,
                       u"--init-groups"_s, program} +
           arguments;
}

/// A PostgreSQL server set up the way KIV sets up its own instances: the management role "kiv",
/// trusted on loopback, as the only superuser.
class ManagedPostgres
{
public:
    ManagedPostgres()
        : m_port(test::freeLoopbackPort())
    {
        QFile::setPermissions(m_folder.path(), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner |
                                                   QFile::ReadOther | QFile::ExeOther);
        const QString data = m_folder.filePath(u"data"_s);
        QDir().mkpath(data);
        if (::geteuid() == 0) {
            const passwd *account = ::getpwnam("postgres");
            if (account == nullptr ||
                ::chown(QFile::encodeName(data).constData(), account->pw_uid, account->pw_gid) != 0) {
                ADD_FAILURE() << "the postgres account is missing";
                return;
            }
        }
        QProcess setup;
        const QStringList initdb = asPostgres(postgresPrograms + u"initdb"_s,
                                              {u"-D"_s, data, u"-U"_s, u"kiv_admin"_s, u"--auth=trust"_s,
                                               u"--no-locale"_s, u"-E"_s, u"UTF8"_s});
        setup.start(initdb.front(), initdb.mid(1));
        if (!finished(setup)) {
            return;
        }
        const QStringList server = asPostgres(postgresPrograms + u"postgres"_s,
                                              {u"-D"_s, data, u"-p"_s, QString::number(m_port), u"-k"_s, data,
                                               u"-c"_s, u"listen_addresses=127.0.0.1"_s});
        m_server.setProcessChannelMode(QProcess::MergedChannels);
        m_server.start(server.front(), server.mid(1));
        const int port = m_port;
        m_ready = m_server.waitForStarted(10'000) &&
                  test::waitUntil(
                      [port] {
                          QProcess probe;
                          probe.start(postgresPrograms + u"pg_isready"_s,
                                      {u"-h"_s, u"127.0.0.1"_s, u"-p"_s, QString::number(port)});
                          return probe.waitForFinished(10'000) && probe.exitCode() == 0;
                      },
                      std::chrono::seconds(60));
    }
    ~ManagedPostgres()
    {
        m_server.terminate();
        if (!m_server.waitForFinished(20'000)) {
            m_server.kill();
            m_server.waitForFinished(5'000);
        }
    }
    bool isReady() const { return m_ready; }
    int port() const { return m_port; }
    QString socketFolder() const { return m_folder.filePath(u"data"_s); }
    /// The management role of a managed instance: no superuser.
    bool addManagementRole() const
    {
        QProcess client;
        client.start(postgresPrograms + u"psql"_s,
                     {u"-X"_s, u"-h"_s, socketFolder(), u"-p"_s, QString::number(m_port), u"-U"_s,
                      u"kiv_admin"_s, u"-d"_s, u"postgres"_s, u"-c"_s, u"CREATE ROLE kiv LOGIN CREATEDB"_s});
        return finished(client);
    }

private:
    QTemporaryDir m_folder;
    int m_port = 0;
    QProcess m_server;
    bool m_ready = false;
};

ServiceInstance instance(ServiceKind kind, int port)
{
    return ServiceInstance::make(QUuid::createUuid(), u"Copy"_s, kind, port, u"Default"_s, false, false,
                                 QDateTime::currentDateTimeUtc(), managedUsernameKiv, false);
}

ExternalDatabaseConnection source(ServiceKind kind, int port, const QString &user, const QString &database)
{
    return ExternalDatabaseConnection::make(QUuid::createUuid(), u"Source"_s, kind, u"127.0.0.1"_s, port,
                                            std::nullopt, user, database, u"Other"_s);
}

/// Runs statements on a source through its own client, as the test's setup.
void seed(const ExternalDatabaseConnection &connection, const QString &password,
          const ExternalDatabaseClient::Context &context, const QString &sql)
{
    test::awaitWithin(ExternalDatabaseClient::query(sql, connection, password, context, 120, std::nullopt));
}

template <typename T> QString copyOutcomeOf(QCoro::Task<T> task)
{
    return test::outcome([&] { test::awaitWithin(std::move(task), std::chrono::minutes(5)); });
}

std::optional<std::int64_t> countOf(const std::vector<ExternalDatabaseCopyTable> &tables,
                                    const QString &table)
{
    for (const ExternalDatabaseCopyTable &entry : tables) {
        if (entry.table == table) {
            return entry.count;
        }
    }
    ADD_FAILURE() << "no table " << table.toStdString();
    return std::nullopt;
}

TEST(ExternalDatabaseCopyWithServers, PostgresSourceIsInventoriedAndRestoredWithEqualCounts)
{
    test::RealPostgres server;
    ASSERT_TRUE(server.isReady());
    QTemporaryDir root;
    const ExternalDatabaseClient::Context context{
        root.path(), {}, ExternalDatabaseClient::SearchPlaces::standard()};
    const QString password = test::awkwardPassword();
    const ExternalDatabaseConnection shop =
        source(ServiceKind::postgresql, server.port(), u"shop"_s, u"shop"_s);

    QProcess pgbench;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(u"PGPASSWORD"_s, password);
    pgbench.setProcessEnvironment(environment);
    pgbench.start(postgresPrograms + u"pgbench"_s,
                  {u"-i"_s, u"-s"_s, u"1"_s, u"-q"_s, u"-h"_s, u"127.0.0.1"_s, u"-p"_s,
                   QString::number(server.port()), u"-U"_s, u"shop"_s, u"shop"_s});
    ASSERT_TRUE(finished(pgbench));
    seed(shop, password, context,
         u"CREATE TABLE \"odd\"\"name\" (id int); INSERT INTO \"odd\"\"name\" VALUES (1),(2),(3); "
         u"CREATE VIEW rich AS SELECT * FROM pgbench_accounts WHERE abalance > 0; CREATE SEQUENCE tickets"_s);
    QProcess membership;
    const QStringList asAdministrator =
        asPostgres(postgresPrograms + u"psql"_s,
                   {u"-h"_s, server.socketFolder(), u"-p"_s, QString::number(server.port()), u"-U"_s,
                    u"postgres"_s, u"-d"_s, u"shop"_s, u"-v"_s, u"ON_ERROR_STOP=1"_s, u"-c"_s,
                    u"CREATE ROLE reader NOLOGIN NOINHERIT; GRANT reader TO shop"_s});
    membership.start(asAdministrator.front(), asAdministrator.mid(1));
    ASSERT_TRUE(finished(membership));

    const ExternalDatabaseCopyMetadata metadata = test::awaitWithin(
        ExternalDatabaseCopySource::inspectPostgres(shop, password, {u"shop"_s}, context, {}),
        std::chrono::minutes(2));
    EXPECT_FALSE(metadata.identity.isEmpty());
    EXPECT_GT(metadata.estimatedBytes, 1'000'000);
    EXPECT_TRUE(metadata.schemas.contains(u"shop|[\"public\", \"pgbench_accounts\", \"r\"]"_s))
        << metadata.schemas.join(u'\n').toStdString();
    EXPECT_TRUE(metadata.schemas.contains(u"shop|[\"public\", \"rich\", \"v\"]"_s));
    ASSERT_EQ(metadata.extensions.size(), 1u);
    EXPECT_EQ(metadata.extensions[0].name, u"plpgsql"_s);
    QStringList roles;
    for (const ExternalDatabaseCopyRole &role : metadata.roles) {
        roles << role.name + (role.inherit ? u"+"_s : u"-"_s);
    }
    EXPECT_TRUE(roles.contains(u"shop+"_s) && roles.contains(u"reader-"_s)) << roles.join(u',').toStdString();
    ASSERT_EQ(metadata.memberships.size(), 1u);
    EXPECT_EQ(metadata.memberships[0].member, u"shop"_s);

    const std::vector<ExternalDatabaseCopyTable> tables =
        test::awaitWithin(ExternalDatabaseCopySource::inventory(shop, password, {u"shop"_s}, context, {}),
                          std::chrono::minutes(2));
    EXPECT_EQ(countOf(tables, u"pgbench_accounts"_s), 100'000);
    EXPECT_EQ(countOf(tables, u"pgbench_branches"_s), 1);
    EXPECT_EQ(countOf(tables, u"pgbench_history"_s), 0);
    EXPECT_EQ(countOf(tables, u"odd\"name"_s), 3);
    for (const ExternalDatabaseCopyTable &table : tables) {
        EXPECT_NE(table.table, u"rich"_s);
        EXPECT_NE(table.table, u"tickets"_s);
    }

    // Restore a dump of the source into a destination set up like KIV's own instances.
    ManagedPostgres destination;
    ASSERT_TRUE(destination.isReady());
    ASSERT_TRUE(destination.addManagementRole());
    QTemporaryDir backups;
    const QString archive = backups.filePath(u"shop.dump"_s);
    QProcess dump;
    dump.setProcessEnvironment(environment);
    dump.start(postgresPrograms + u"pg_dump"_s,
               {u"--format=custom"_s, u"-h"_s, u"127.0.0.1"_s, u"-p"_s, QString::number(server.port()),
                u"-U"_s, u"shop"_s, u"-f"_s, archive, u"shop"_s});
    ASSERT_TRUE(finished(dump));
    const ServiceInstance managed = instance(ServiceKind::postgresql, destination.port());
    const test::ManagedSocketLink link(managed, destination.socketFolder());
    const ExternalDatabaseCopyTarget target{managed, postgresPrograms + u"postgres"_s, DataRoot(root.path())};
    test::awaitWithin(target.prepare(metadata, false));
    test::awaitWithin(target.restorePostgres(archive, u"shop"_s), std::chrono::minutes(5));
    EXPECT_EQ(test::awaitWithin(target.inventory({u"shop"_s})), tables);
    EXPECT_EQ(test::awaitWithin(target.query(u"SELECT rolcanlogin FROM pg_roles WHERE rolname='shop'"_s)),
              u"f"_s);
    // The destination is KIV's own: what its server refused is shown under the sentence.
    EXPECT_EQ(
        copyOutcomeOf(target.query(u"SELECT * FROM missing_table"_s)),
        u"The database could not complete the requested operation (status 3). The original installation is "
        u"unchanged.\nERROR:  relation \"missing_table\" does not exist"_s);

    // The server's own words about a failed statement may quote names and data: only the status shows.
    EXPECT_EQ(copyOutcomeOf(ExternalDatabaseCopySource::query(u"SELECT * FROM \"secret_table\""_s,
                                                              std::nullopt, shop, password, context, {})),
              u"The source database could not complete the requested operation (status 3). The original "
              u"installation is unchanged."_s);

    // An extension outside the bundled list stops the inventory, naming it.
    seed(shop, password, context, u"CREATE EXTENSION seg"_s);
    const QString refusal =
        copyOutcomeOf(ExternalDatabaseCopySource::inspectPostgres(shop, password, {u"shop"_s}, context, {}));
    EXPECT_TRUE(refusal.startsWith(u"‘shop’ needs PostgreSQL extension seg 1."_s)) << refusal.toStdString();
    EXPECT_TRUE(refusal.endsWith(u"install and migrate this extension with its vendor’s tools."_s));
}

TEST(ExternalDatabaseCopyWithServers, MariaDbSourceKeepsItsAccountsPrivilegesAndCounts)
{
    test::RealMariaDB server;
    ASSERT_TRUE(server.isReady());
    QTemporaryDir root;
    const ExternalDatabaseClient::Context context{
        root.path(), {}, ExternalDatabaseClient::SearchPlaces::standard()};
    const ExternalDatabaseConnection admin = source(ServiceKind::mariaDB, server.port(), u"root"_s, u""_s);
    seed(
        admin, {}, context,
        u"CREATE DATABASE blog; CREATE TABLE blog.posts (id INT PRIMARY KEY, title TEXT) ENGINE=InnoDB; "
        u"INSERT INTO blog.posts VALUES (1,'a'),(2,'b'); CREATE TABLE blog.`tick``s` (id INT) ENGINE=InnoDB; "
        u"INSERT INTO blog.`tick``s` VALUES (1); CREATE VIEW blog.titles AS SELECT title FROM blog.posts; "
        u"CREATE USER 'app'@'localhost' IDENTIFIED BY 'x'; GRANT SELECT ON blog.* TO 'app'@'localhost'; "
        u"GRANT UPDATE (title) ON blog.posts TO 'app'@'localhost' WITH GRANT OPTION; "
        u"CREATE ROLE editor; GRANT SELECT, INSERT ON blog.* TO editor; GRANT editor TO 'app'@'localhost'; "
        u"CREATE TABLE shop.orders (id INT) ENGINE=InnoDB; "
        u"CREATE DATABASE legacy; CREATE TABLE legacy.old (id INT) ENGINE=MyISAM"_s);

    // The server's own set-up gave 'shop'@'%' ALL on shop, which on MariaDB also holds DELETE HISTORY.
    const QStringList selected{u"blog"_s, u"shop"_s};
    const ExternalDatabaseCopyMetadata metadata =
        test::awaitWithin(ExternalDatabaseCopySource::inspectMySQL(admin, {}, selected, context, {}));
    EXPECT_TRUE(metadata.identity.endsWith(u"MariaDB"_s) || metadata.identity.contains(u"MariaDB"_s))
        << metadata.identity.toStdString();
    EXPECT_EQ(
        metadata.schemas,
        (QStringList{u"[\"blog\", \"posts\", \"BASE TABLE\"]"_s, u"[\"blog\", \"tick`s\", \"BASE TABLE\"]"_s,
                     u"[\"blog\", \"titles\", \"VIEW\"]"_s, u"[\"shop\", \"orders\", \"BASE TABLE\"]"_s}));
    QStringList grants;
    for (const ExternalDatabaseCopyGrant &grant : metadata.grants) {
        grants << grant.signature();
    }
    EXPECT_EQ(grants.filter(u"'app'@"_s), (QStringList{u"'app'@'localhost'|blog|||SELECT|false"_s,
                                                       u"'app'@'localhost'|blog|posts|title|UPDATE|true"_s}));
    EXPECT_EQ(grants.filter(u"'shop'@'%'|shop|||"_s).size(), 19) << grants.join(u'\n').toStdString();
    // A MariaDB role is listed among the accounts with an empty host; it is read as a role.
    ASSERT_EQ(metadata.roles.size(), 1u);
    EXPECT_EQ(metadata.roles[0].name, u"editor"_s);
    EXPECT_EQ(grants.filter(u"'editor'@''"_s),
              (QStringList{u"'editor'@''|blog|||INSERT|false"_s, u"'editor'@''|blog|||SELECT|false"_s}));
    for (const ExternalDatabaseCopyAccount &account : metadata.accounts) {
        EXPECT_NE(account.user, u"editor"_s);
    }
    EXPECT_TRUE(grants.contains(u"'shop'@'%'|shop|||DELETE HISTORY|false"_s));
    const std::vector<ExternalDatabaseCopyTable> tables =
        test::awaitWithin(ExternalDatabaseCopySource::inventory(admin, {}, selected, context, {}));
    EXPECT_EQ(tables, (std::vector<ExternalDatabaseCopyTable>{
                          {u"blog"_s, u"blog"_s, u"posts"_s, u"BASE TABLE"_s, 2},
                          {u"blog"_s, u"blog"_s, u"tick`s"_s, u"BASE TABLE"_s, 1},
                          {u"shop"_s, u"shop"_s, u"orders"_s, u"BASE TABLE"_s, 0}}));

    // What an automatic copy cannot preserve is refused: here a grant on a database whose name
    // differs from the selected one in letter case only.
    seed(admin, {}, context, u"GRANT SELECT ON Blog.* TO 'app'@'localhost'"_s);
    EXPECT_EQ(copyOutcomeOf(ExternalDatabaseCopySource::inspectMySQL(admin, {}, {u"blog"_s}, context, {})),
              u"A selected database uses privileges requiring a manual vendor-tool copy."_s);
    seed(admin, {}, context, u"REVOKE SELECT ON Blog.* FROM 'app'@'localhost'"_s);
    EXPECT_EQ(copyOutcomeOf(
                  ExternalDatabaseCopySource::inspectMySQL(admin, {}, {u"blog"_s, u"legacy"_s}, context, {})),
              u"The selected databases contain non-InnoDB tables. Automatic copy uses transaction-consistent "
              u"InnoDB "
              u"backups. Use the existing server directly or copy these tables with the vendor’s tools."_s);
    const ExternalDatabaseConnection limited =
        source(ServiceKind::mariaDB, server.port(), u"shop"_s, u"shop"_s);
    EXPECT_EQ(
        copyOutcomeOf(ExternalDatabaseCopySource::inspectMySQL(limited, test::awkwardPassword(), {u"shop"_s},
                                                               context, {})),
        u"Use a database administrator account to copy ownership and permissions. This account can still "
        u"connect to its existing databases without copying them."_s);

    // Restore a dump into a second server through locked accounts and re-applied privileges.
    test::RealMariaDB destination;
    ASSERT_TRUE(destination.isReady());
    QTemporaryDir package;
    QFile::link(u"/usr/sbin/mariadbd"_s, package.filePath(u"mariadbd"_s));
    QFile::link(u"/usr/bin/mariadb"_s, package.filePath(u"mariadb"_s));
    const ExternalDatabaseCopyTarget target{instance(ServiceKind::mariaDB, destination.port()),
                                            package.filePath(u"mariadbd"_s), DataRoot(root.path())};
    for (const ExternalDatabaseCopyAccount &account : metadata.accounts) {
        // The second server made the same test accounts for itself.
        test::awaitWithin(
            target.query(u"DROP USER IF EXISTS '"_s + account.user + u"'@'"_s + account.host + u'\''));
    }
    const QString backup = package.filePath(u"blog.sql"_s);
    QProcess dump;
    dump.setStandardOutputFile(backup);
    dump.start(u"/usr/bin/mariadb-dump"_s,
               {u"--no-defaults"_s, u"--user=root"_s, u"--protocol=TCP"_s, u"--host=127.0.0.1"_s,
                u"--port="_s + QString::number(server.port()), u"--single-transaction"_s, u"--databases"_s,
                u"blog"_s, u"shop"_s});
    ASSERT_TRUE(finished(dump));
    test::awaitWithin(target.prepare(metadata, false));
    test::awaitWithin(target.restoreMySQL(backup), std::chrono::minutes(5));
    test::awaitWithin(target.applyPermissions(metadata));
    EXPECT_EQ(test::awaitWithin(target.inventory(selected)), tables);
    EXPECT_EQ(test::awaitWithin(target.query(u"SHOW GRANTS FOR 'shop'@'%'"_s)).split(u'\n').last(),
              u"GRANT ALL PRIVILEGES ON `shop`.* TO `shop`@`%`"_s);
    const QString grantsOnCopy = test::awaitWithin(target.query(u"SHOW GRANTS FOR 'app'@'localhost'"_s));
    EXPECT_TRUE(grantsOnCopy.contains(
        u"GRANT UPDATE (`title`) ON `blog`.`posts` TO `app`@`localhost` WITH GRANT OPTION"_s))
        << grantsOnCopy.toStdString();
    EXPECT_TRUE(
        test::awaitWithin(target.query(u"SHOW CREATE USER 'app'@'localhost'"_s)).contains(u"ACCOUNT LOCK"_s));
    EXPECT_TRUE(test::awaitWithin(target.query(u"SHOW GRANTS FOR editor"_s))
                    .contains(u"GRANT SELECT, INSERT ON `blog`.* TO `editor`"_s));

    EXPECT_EQ(
        copyOutcomeOf(ExternalDatabaseCopySource::query(u"SELECT * FROM blog.secret_table"_s, std::nullopt,
                                                        admin, {}, context, {})),
        u"The source database could not complete the requested operation (status 1, database code 1146, "
        u"SQLSTATE 42S02). The original installation is unchanged."_s);
    EXPECT_TRUE(
        copyOutcomeOf(target.query(u"SELECT * FROM blog.missing"_s))
            .startsWith(u"The database could not complete the requested operation (status 1, database code "
                        u"1146, SQLSTATE 42S02)."_s));
    const QString garbage = package.filePath(u"garbage.sql"_s);
    ExternalDatabaseCopyFiles::writePrivate("THIS IS NOT SQL;\n", garbage);
    EXPECT_EQ(copyOutcomeOf(target.restoreMySQL(garbage)),
              u"The database rejected part of the logical backup (status 1). The original is unchanged; the "
              u"backup was retained for recovery."_s);
    // An anonymous account is an installer's, as the server's own accounts are: it stays behind.
    seed(admin, {}, context, u"CREATE USER ''@'localhost'"_s);
    EXPECT_EQ(copyOutcomeOf(ExternalDatabaseCopySource::inspectMySQL(admin, {}, {u"blog"_s}, context, {})),
              u"ok"_s);
}

QCoro::Task<> dumpInto(ExternalDatabaseConnection connection, ExternalDatabaseClient::Context context,
                       QStringList databases, std::shared_ptr<FileDescriptor> output)
{
    const ServiceKind kind = connection.kind;
    QCoro::Task<ProcessResult> running = ExternalDatabaseClient::invokeInto(
        u"mariadb-dump"_s, std::move(connection), {}, std::move(context),
        ExternalDatabaseCopyManager::dumpArguments(kind, databases), std::move(output), 600);
    const ProcessResult result = co_await std::move(running);
    ExternalDatabaseCopySource::requireSourceSuccess(result, kind);
}

TEST(ExternalDatabaseCopyWithServers, AMariaDbDumpStreamsIntoTheRestoreAndIntoTheBackupAtOnce)
{
    test::RealMariaDB server;
    ASSERT_TRUE(server.isReady());
    QTemporaryDir root;
    const ExternalDatabaseClient::Context context{
        root.path(), {}, ExternalDatabaseClient::SearchPlaces::standard()};
    const ExternalDatabaseConnection admin = source(ServiceKind::mariaDB, server.port(), u"root"_s, u""_s);
    // Several megabytes, so the dump outruns the pipes and waits on the restore.
    seed(admin, {}, context,
         u"CREATE DATABASE notes; CREATE TABLE notes.items (id INT PRIMARY KEY, body TEXT) ENGINE=InnoDB; "
         u"INSERT INTO notes.items SELECT seq, REPEAT('x', 300) FROM notes.seq_1_to_20000"_s);
    const std::vector<ExternalDatabaseCopyTable> tables =
        test::awaitWithin(ExternalDatabaseCopySource::inventory(admin, {}, {u"notes"_s}, context, {}));

    test::RealMariaDB destination;
    ASSERT_TRUE(destination.isReady());
    QTemporaryDir package;
    QFile::link(u"/usr/sbin/mariadbd"_s, package.filePath(u"mariadbd"_s));
    QFile::link(u"/usr/bin/mariadb"_s, package.filePath(u"mariadb"_s));
    const ExternalDatabaseCopyTarget target{instance(ServiceKind::mariaDB, destination.port()),
                                            package.filePath(u"mariadbd"_s), DataRoot(root.path())};
    const QString backup = package.filePath(u"databases.sql"_s);
    ExternalDatabaseCopyFiles::writePrivate({}, backup);
    ExternalDatabaseDumpRelay relay(backup);
    QCoro::Task<> dumping = dumpInto(admin, context, {u"notes"_s}, relay.dumpOutput());
    QCoro::Task<> restoring = target.restoreMySQLFrom(relay.restoreInput());
    test::awaitWithin(relay.run(std::move(dumping), std::move(restoring)), std::chrono::minutes(5));

    EXPECT_EQ(test::awaitWithin(target.inventory({u"notes"_s})), tables);
    EXPECT_EQ(countOf(tables, u"items"_s), 20'000);
    QFile written(backup);
    ASSERT_TRUE(written.open(QIODevice::ReadOnly));
    const QByteArray text = written.readAll();
    EXPECT_GT(text.size(), 6'000'000);
    EXPECT_TRUE(text.contains("CREATE TABLE `items`"));
    EXPECT_TRUE(text.trimmed().split('\n').last().startsWith("-- Dump completed"))
        << "the backup holds the whole dump";
}

} // namespace
} // namespace kiv
