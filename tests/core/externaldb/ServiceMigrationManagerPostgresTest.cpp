// The PostgreSQL body of a version migration between Debian's PostgreSQL 15 servers set up the way
// KIV sets up its instances: one stands for the running snapshot, the other for the destination.
#include "core/upgrades/servicemigration/ServiceMigrationManager.h"

#include <sys/stat.h>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include "MigrationTestServers.h"
#include "core/externaldb/connections/ExternalDatabaseClient.h"
#include "core/services/processes/ServiceLaunchConfiguration.h"
#include "support/EventWait.h"
#include "support/TestEnvironment.h"

namespace kiv {
namespace {

using namespace Qt::StringLiterals;

int postgresPermissionsOf(const QString &path)
{
    struct stat status = {};
    return ::stat(QFile::encodeName(path).constData(), &status) == 0
               ? static_cast<int>(status.st_mode & 07777)
               : -1;
}

struct PostgresMigration
{
    test::TemporaryDataRoot root;
    QTemporaryDir recovery;
    ExternalDatabaseClient::VerifiedRuntime runtime = test::debianPostgresRuntime(root.path());
    QStringList progress;

    QString run(const test::ManagedStylePostgres &source, const test::ManagedStylePostgres &target)
    {
        progress.clear();
        ServiceMigrationManager::EngineContext context{
            DataRoot(root.path()), {}, [this](const QString &text) { progress << text; }};
        return test::awaitOutcome(ServiceMigrationManager::migratePostgres(source.instance(),
                                                                           target.instance(), runtime,
                                                                           recovery.path(), context),
                                  std::chrono::minutes(5));
    }

    QStringList dumps() const
    {
        return QDir(recovery.path()).entryList({u"*.dump"_s}, QDir::Files, QDir::Name);
    }
};

void seed(const test::ManagedStylePostgres &source)
{
    source.run(u"CREATE ROLE readers NOLOGIN; CREATE ROLE app LOGIN PASSWORD 'app-secret' CONNECTION LIMIT 5 "
               u"VALID UNTIL '2040-01-01 00:00:00+00'; CREATE ROLE \"we\"\"ird\" LOGIN PASSWORD 'quote''s'; "
               u"GRANT readers TO app WITH ADMIN OPTION"_s);
    // One statement each: a database is never created inside a transaction.
    for (const QString &database : {u"shop OWNER app"_s, u"\"my-app\""_s, u"blog"_s}) {
        source.run(u"CREATE DATABASE "_s + database);
    }
    source.run(u"CREATE TABLE orders (id int, total int); INSERT INTO orders VALUES (1, 10), (2, 20); "
               u"GRANT SELECT ON orders TO readers"_s,
               u"shop"_s);
    source.run(u"CREATE SCHEMA extra; CREATE TABLE extra.\"od\"\"d\" (id int); INSERT INTO extra.\"od\"\"d\" "
               u"SELECT generate_series(1, 25)"_s,
               u"my-app"_s);
}

TEST(ServiceMigrationManagerPostgres, RunnerPointsPsqlAtTheInstanceAndDropsTheUsersOwnConnectionSettings)
{
    const test::ScopedEnvironmentVariable password("PGPASSWORD", u"leaked"_s);
    const test::ScopedEnvironmentVariable address("PGHOSTADDR", u"192.0.2.1"_s);
    const test::ScopedEnvironmentVariable service("PGSERVICE", u"elsewhere"_s);
    const test::ScopedEnvironmentVariable host("PGHOST", u"192.0.2.2"_s);
    QTemporaryDir folder;
    // A psql that reports what it was given.
    test::writeFile(folder.filePath(u"bin/psql"_s),
                    "#!/bin/sh\nprintf 'args=%s\\n' \"$*\"; env | grep '^PG' | sort; cat\n", 0755);
    ExternalDatabaseClient::VerifiedRuntime runtime{.kind = ServiceKind::postgresql,
                                                    .executable = folder.filePath(u"bin/postgres"_s),
                                                    .clients = {{u"psql"_s, folder.filePath(u"bin/psql"_s)}}};
    ServiceInstance item = test::ManagedStylePostgres::instanceAt(6543);
    item.managedUsername = managedUsernameMarlo;

    const QString output =
        test::awaitWithin(ServiceMigrationManager::pg(u"SELECT 1"_s, u"my-app"_s, item, runtime));
    EXPECT_EQ(output, u"args=-X --no-password -t -A -v ON_ERROR_STOP=1\n"
                      u"PGDATABASE=my-app\n"
                      u"PGHOST="_s +
                          ServiceLaunch::socketDirectory(item) +
                          u"\n"
                          u"PGOPTIONS=-c statement_timeout=120000 -c lock_timeout=10000\n"
                          u"PGPASSFILE="_s +
                          ServiceLaunch::emptyPasswordFile() +
                          u"\n"
                          u"PGPORT=6543\n"
                          u"PGSERVICEFILE=/dev/null\n"
                          u"PGUSER=marlo_admin\n"
                          u"SELECT 1;"_s);
}

TEST(ServiceMigrationManagerPostgres, RefusesClustersItCannotCarryOverAndHidesTheFailedAccountStatement)
{
    test::ManagedStylePostgres source;
    test::ManagedStylePostgres target;
    ASSERT_TRUE(source.isReady() && target.isReady());
    seed(source);
    PostgresMigration migration;

    source.run(u"CREATE TABLESPACE outside LOCATION '"_s + source.spareFolder() + u'\'');
    EXPECT_EQ(migration.run(source, target),
              u"This cluster uses external tablespaces. Use PostgreSQL's migration tools to choose their new "
              u"locations; KIV will not reuse source data paths."_s);
    EXPECT_EQ(target.value(u"SELECT count(*) FROM pg_roles WHERE rolname = 'app'"_s), u"0"_s);
    source.run(u"DROP TABLESPACE outside"_s);

    source.run(u"CREATE DATABASE \"my app\""_s);
    EXPECT_EQ(migration.run(source, target),
              u"Choose a database name containing letters, digits, underscores, dollar signs or hyphens. "
              u"Connection strings are not accepted."_s);
    EXPECT_TRUE(migration.dumps().isEmpty());
    source.run(u"DROP DATABASE \"my app\""_s);

    // The roles exist now: recreating them fails without quoting the statement and its hash.
    EXPECT_EQ(
        migration.run(source, target),
        u"A PostgreSQL account could not be recreated in the new server. The source is unchanged; review "
        u"account and authentication compatibility."_s);

    // psql's own words come first when a statement fails: no warning about the password file.
    const QString failed = test::awaitOutcome(ServiceMigrationManager::pg(
        u"SELECT * FROM missing"_s, u"postgres"_s, target.instance(), migration.runtime));
    EXPECT_TRUE(failed.contains(u"missing"_s)) << failed.toStdString();
    EXPECT_FALSE(failed.contains(u"password file"_s)) << failed.toStdString();
}

TEST(ServiceMigrationManagerPostgres, MovesRolesWithTheirVerifiersMembershipsAndEveryDatabase)
{
    test::ManagedStylePostgres source;
    test::ManagedStylePostgres target;
    ASSERT_TRUE(source.isReady() && target.isReady());
    seed(source);
    PostgresMigration migration;
    ASSERT_EQ(migration.run(source, target), u"ok"_s);

    EXPECT_EQ(migration.progress,
              (QStringList{u"Migrating database 1 of 4…"_s, u"Migrating database 2 of 4…"_s,
                           u"Migrating database 3 of 4…"_s, u"Migrating database 4 of 4…"_s}));
    // Sorted: blog, my-app, postgres, shop.
    EXPECT_EQ(migration.dumps(), (QStringList{u"database-0.dump"_s, u"database-1.dump"_s,
                                              u"database-2.dump"_s, u"database-3.dump"_s}));
    for (const QString &dump : migration.dumps()) {
        EXPECT_EQ(postgresPermissionsOf(migration.recovery.filePath(dump)), 0600) << dump.toStdString();
    }
    const QString roles =
        u"SELECT string_agg(rolname || ':' || rolcanlogin || ':' || rolconnlimit || ':' || "
        u"coalesce(rolpassword, '-') || ':' || coalesce(rolvaliduntil::text, '-'), ',' ORDER BY "
        u"rolname) FROM pg_authid WHERE rolname !~ '^pg_'"_s;
    EXPECT_EQ(target.value(roles), source.value(roles));
    EXPECT_TRUE(target.value(roles).contains(u"SCRAM-SHA-256$"_s));
    EXPECT_EQ(
        target.value(u"SELECT admin_option FROM pg_auth_members WHERE roleid = 'readers'::regrole AND member "
                     u"= 'app'::regrole"_s),
        u"t"_s);
    EXPECT_TRUE(target.signsIn(u"app"_s, u"app-secret"_s, u"shop"_s));
    EXPECT_FALSE(target.signsIn(u"app"_s, u"wrong"_s, u"shop"_s));
    EXPECT_TRUE(target.signsIn(u"we\"ird"_s, u"quote's"_s, u"blog"_s));
    EXPECT_EQ(target.value(u"SELECT sum(total) FROM orders"_s, u"shop"_s), u"30"_s);
    EXPECT_EQ(target.value(u"SELECT count(*) FROM extra.\"od\"\"d\""_s, u"my-app"_s), u"25"_s);
    EXPECT_EQ(target.value(u"SELECT pg_get_userbyid(datdba) FROM pg_database WHERE datname = 'shop'"_s),
              u"app"_s);
}

} // namespace
} // namespace kiv
