// Whole migrations between real services: the source left untouched, the destination holding the
// data, accounts and passwords, and the clean-up after a refusal or a cancellation.
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QProcess>

#include <gtest/gtest.h>

#include "core/externaldb/connections/ExternalDatabaseConnection.h"
#include "core/foundation/FaultInjection.h"
#include "core/foundation/Sha256.h"
#include "core/foundation/StoredJson.h"

#include "ServiceMigrationServers.h"
#include "package-kit/FixturePlaces.h"

namespace kiv {
namespace {

using namespace Qt::StringLiterals;
namespace Fixture = test::ServicePackageFixture;
using Access = ServiceMigrationManagerTestAccess;

/// Every entry below `folder` with its size, mode and content, as one digest: equal digests mean
/// nothing in the folder was written, added, removed or re-permissioned.
QByteArray folderDigest(const QString &folder)
{
    QStringList paths;
    QDirIterator entries(folder, QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                         QDirIterator::Subdirectories);
    while (entries.hasNext()) {
        paths << entries.next();
    }
    paths.sort();
    Sha256 hash;
    for (const QString &path : paths) {
        const QFileInfo info(path);
        hash.add((path.mid(folder.size()) + u' ' + QString::number(info.size()) + u' ' +
                  QString::number(static_cast<int>(info.permissions())) + u'\n')
                     .toUtf8());
        QFile file(path);
        if (info.isFile() && file.open(QIODevice::ReadOnly)) {
            hash.add(file.readAll());
        }
    }
    return hash.finish().toHex();
}

QString fileText(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QString();
}

/// A stopped source on the packaged release, with the newer release of its line installed after it
/// was made, so that the version choice "Default" names the newer one.
class ServiceMigrationRun : public ServiceMigrationWithServers
{
protected:
    ServiceInstance source(ServiceKind kind, const QString &version, const Fixture::EnginePackage &newer)
    {
        const ServiceInstance made = running(kind, version);
        serve({&Fixture::mariaDB(), &Fixture::postgreSQL(), &newer});
        const PrebuiltServiceDownload::Catalog catalog = test::awaitWithin(m_engines->catalog({}));
        test::awaitWithin(m_engines->download(newer.package, catalog, {}, {}), std::chrono::minutes(3));
        return made;
    }
    void stop(const ServiceInstance &instance)
    {
        test::awaitWithin(services->stop(instance), std::chrono::minutes(1));
    }
    ServiceMigrationReview reviewed(const ServiceInstance &from, const QString &name)
    {
        return test::awaitWithin(manager->review(from, u"Default"_s, name, freePort(from.kind)),
                                 std::chrono::minutes(1));
    }
    /// The answer of `sql` on a running instance, signed in as `user` with `password` over TCP.
    QString asUser(const ServiceInstance &instance, const QString &user, const QString &password,
                   const QString &database, const QString &sql)
    {
        const ExternalDatabaseConnection connection =
            ExternalDatabaseConnection::make(QUuid::createUuid(), u"Check"_s, instance.kind, u"127.0.0.1"_s,
                                             instance.port, std::nullopt, user, database, u"KIV"_s);
        const ExternalDatabaseClient::Context context{.servicesRoot = services->root().path(),
                                                      .configuration = configuration()};
        return test::awaitWithin(
            ExternalDatabaseClient::query(sql, connection, password, context, 60, runtimeOf(instance)));
    }
    /// Nothing of the migration but its recovery folder and the destination is left behind.
    void expectOnlySourceAnd(const std::optional<ServiceInstance> &destination, const ServiceInstance &from)
    {
        std::vector<ServiceInstance> expected{from};
        if (destination) {
            expected.push_back(*destination);
        }
        EXPECT_EQ(services->instances(), expected);
        for (const ServiceInstance &instance : services->instances()) {
            EXPECT_FALSE(services->isMaintaining(instance)) << instance.name.toStdString();
        }
        EXPECT_FALSE(manager->isBusy());
        EXPECT_EQ(manager->operation(), QString());
    }
};

TEST_F(ServiceMigrationRun, MovesMariaDBDatabasesAccountsAndPasswordsToTheNewerRelease)
{
    if (test::isRoot()) {
        EXPECT_EQ(test::rerunCurrentTestAsNobody(), 0);
        return;
    }
    const ServiceInstance shop = source(ServiceKind::mariaDB, u"10.11"_s, Fixture::mariaDBNewerRelease());
    asAdministrator(shop, u"CREATE DATABASE shop; CREATE DATABASE blog; CREATE DATABASE `crm-2024`; "
                          u"CREATE TABLE shop.orders (id INT PRIMARY KEY, note TEXT); "
                          u"INSERT INTO shop.orders VALUES (1, 'it''s'), (2, 'b'), (3, NULL); "
                          u"CREATE TABLE blog.posts (id INT); INSERT INTO blog.posts VALUES (1), (2); "
                          u"CREATE TABLE `crm-2024`.people (name TEXT); "
                          u"CREATE USER 'clerk'@'%' IDENTIFIED BY 'cl''erk \"pass'; "
                          u"GRANT SELECT, INSERT ON shop.* TO 'clerk'@'%'; "
                          u"CREATE USER 'writer'@'%' IDENTIFIED BY 'writer-pass'; "
                          u"GRANT ALL ON blog.* TO 'writer'@'%';"_s);
    stop(shop);
    const QString sourceFolder = services->directory(shop);
    const QByteArray before = folderDigest(sourceFolder);

    const ServiceMigrationReview review = reviewed(shop, u"Shop on 10.11.99"_s);
    EXPECT_EQ(review.destinationRelease, u"10.11.99"_s);
    const ServiceInstance moved = test::awaitWithin(manager->migrate(review), std::chrono::minutes(5));

    EXPECT_EQ(folderDigest(sourceFolder), before);
    expectOnlySourceAnd(moved, shop);
    EXPECT_EQ(moved.name, u"Shop on 10.11.99"_s);
    EXPECT_EQ(moved.port, review.destinationPort);
    EXPECT_FALSE(moved.autoStart);
    EXPECT_EQ(moved.usesPrivateDatabaseCredentials,
              ServiceDatabaseCredentials::hasManagedMySQL(moved, services->root()));
    EXPECT_EQ(services->status(moved.id).phase, ServiceStatus::Phase::stopped);
    const QString recovery = services->root().file(u"migrations/"_s + StoredJson::uuid(review.id));
    EXPECT_EQ(manager->recoveryDirectory(), recovery);
    EXPECT_EQ(QFileInfo(recovery).permissions() & 0x0077, QFileDevice::Permissions());
    EXPECT_TRUE(QFile::exists(recovery + u"/databases.sql"_s));
    EXPECT_EQ(fileText(recovery + u"/migration.txt"_s),
              u"Migrated MariaDB "_s + review.sourceRelease + u" to 10.11.99.\nSource: "_s +
                  StoredJson::uuid(shop.id) + u" (preserved, stopped)\nDestination: "_s +
                  StoredJson::uuid(moved.id) +
                  u" (stopped)\nLogical backups are retained beside this report.\n"_s);

    test::awaitWithin(services->start(moved), std::chrono::minutes(2));
    ASSERT_EQ(services->status(moved.id).phase, ServiceStatus::Phase::running)
        << services->logs(moved).toStdString();
    EXPECT_EQ(asUser(moved, u"clerk"_s, u"cl'erk \"pass"_s, u"shop"_s, u"SELECT COUNT(*) FROM orders"_s),
              u"3"_s);
    EXPECT_EQ(asUser(moved, u"writer"_s, u"writer-pass"_s, u"blog"_s, u"SELECT COUNT(*) FROM posts"_s),
              u"2"_s);
    EXPECT_NE(test::outcome([&] { asUser(moved, u"clerk"_s, u"wrong"_s, u"shop"_s, u"SELECT 1"_s); }),
              u"ok"_s);
    EXPECT_NE(test::outcome([&] { asUser(moved, u"clerk"_s, u"cl'erk \"pass"_s, u"blog"_s, u"SELECT 1"_s); }),
              u"ok"_s);
}

TEST_F(ServiceMigrationRun, MovesPostgreSQLDatabasesAndScramLoginsToTheNewerRelease)
{
    if (test::isRoot()) {
        EXPECT_EQ(test::rerunCurrentTestAsNobody(), 0);
        return;
    }
    const ServiceInstance shop = source(ServiceKind::postgresql, u"15"_s, Fixture::postgreSQLNewerRelease());
    asManager(shop, u"CREATE ROLE app LOGIN PASSWORD 'app''s \"secret'"_s);
    for (const QString &database : {u"shop"_s, u"blog"_s, u"crm"_s}) {
        asManager(shop, u"CREATE DATABASE "_s + database + u" OWNER app"_s);
    }
    asManager(shop,
              u"SET ROLE app; CREATE TABLE orders (id int, note text); INSERT INTO orders "
              u"SELECT g, 'n' || g FROM generate_series(1, 25) g"_s,
              u"shop"_s);
    asManager(shop, u"SET ROLE app; CREATE TABLE posts (id int); INSERT INTO posts VALUES (1), (2)"_s,
              u"blog"_s);
    // The application signs in with its password; only the management role is trusted.
    const QString rules = u"local all kiv trust\nhost all kiv 127.0.0.1/32 trust\n"
                          u"host all app 127.0.0.1/32 scram-sha-256\n"_s;
    test::writeFile(services->directory(shop) + u"/data/pg_hba.conf"_s, rules.toUtf8(), 0600);
    stop(shop);
    const QString sourceFolder = services->directory(shop);
    const QByteArray before = folderDigest(sourceFolder);

    const ServiceMigrationReview review = reviewed(shop, u"Shop on 15.99"_s);
    const ServiceInstance moved = test::awaitWithin(manager->migrate(review), std::chrono::minutes(5));

    EXPECT_EQ(folderDigest(sourceFolder), before);
    expectOnlySourceAnd(moved, shop);
    const QString recovery = *manager->recoveryDirectory();
    EXPECT_TRUE(fileText(recovery + u"/migration.txt"_s).startsWith(u"Migrated PostgreSQL 15."_s));
    EXPECT_EQ(fileText(recovery + u"/migration.txt"_s).split(u'\n').value(1),
              u"Source: "_s + StoredJson::uuid(shop.id) + u" (preserved, stopped)"_s);

    test::awaitWithin(services->start(moved), std::chrono::minutes(2));
    ASSERT_EQ(services->status(moved.id).phase, ServiceStatus::Phase::running)
        << services->logs(moved).toStdString();
    EXPECT_EQ(asUser(moved, u"app"_s, u"app's \"secret"_s, u"shop"_s, u"SELECT count(*) FROM orders"_s),
              u"25"_s);
    EXPECT_EQ(asUser(moved, u"app"_s, u"app's \"secret"_s, u"blog"_s, u"SELECT count(*) FROM posts"_s),
              u"2"_s);
    EXPECT_EQ(asUser(moved, u"app"_s, u"app's \"secret"_s, u"crm"_s, u"SELECT current_user"_s), u"app"_s);
    EXPECT_NE(test::outcome([&] { asUser(moved, u"app"_s, u"wrong"_s, u"shop"_s, u"SELECT 1"_s); }), u"ok"_s);
}

TEST_F(ServiceMigrationRun, CancellingDuringTheTransferUnregistersWhatItMadeAndKeepsTheFiles)
{
    if (test::isRoot()) {
        EXPECT_EQ(test::rerunCurrentTestAsNobody(), 0);
        return;
    }
    const ServiceInstance shop = source(ServiceKind::mariaDB, u"10.11"_s, Fixture::mariaDBNewerRelease());
    asAdministrator(
        shop,
        u"CREATE DATABASE shop; CREATE TABLE shop.orders (id INT); INSERT INTO shop.orders VALUES (1);"_s);
    stop(shop);
    const QString sourceFolder = services->directory(shop);
    const QByteArray before = folderDigest(sourceFolder);
    const ServiceMigrationReview review = reviewed(shop, u"Moved"_s);

    CancellationToken cancel;
    QString second;
    std::vector<ServiceInstance> during;
    test::TriggerWhen transfer(
        [&] { return manager->operation() == u"Exporting and restoring databases…"_s; },
        [&] {
            during = services->instances();
            second = test::awaitOutcome(manager->migrate(review));
            cancel.cancel();
        });
    EXPECT_EQ(test::awaitOutcome(manager->migrate(review, cancel), std::chrono::minutes(5)), u"cancelled"_s);
    ASSERT_TRUE(transfer.fired());
    EXPECT_EQ(second, u"A database migration is already running."_s);
    ASSERT_EQ(during.size(), 3U); // source, snapshot, destination
    EXPECT_EQ(folderDigest(sourceFolder), before);
    expectOnlySourceAnd(std::nullopt, shop);
    for (const ServiceInstance &made : during) {
        EXPECT_TRUE(QFileInfo(services->directory(made)).isDir()) << made.name.toStdString();
    }
    EXPECT_EQ(manager->recoveryDirectory(),
              services->root().file(u"migrations/"_s + StoredJson::uuid(review.id)));
    EXPECT_FALSE(QFile::exists(*manager->recoveryDirectory() + u"/migration.txt"_s));
}

TEST_F(ServiceMigrationRun, AMigrationCutShortByTheAppsEndIsTakenOffTheListAtTheNextStart)
{
    if (test::isRoot()) {
        EXPECT_EQ(test::rerunCurrentTestAsNobody(), 0);
        return;
    }
    const ServiceInstance shop = source(ServiceKind::postgresql, u"15"_s, Fixture::postgreSQLNewerRelease());
    for (const QString &database : {u"shop"_s, u"blog"_s, u"crm"_s}) {
        asManager(shop, u"CREATE DATABASE "_s + database);
    }
    asManager(shop, u"CREATE TABLE orders (id int); INSERT INTO orders VALUES (1), (2)"_s, u"shop"_s);
    stop(shop);
    const QString sourceFolder = services->directory(shop);
    const QByteArray before = folderDigest(sourceFolder);
    const int port = freePort(shop.kind);

    // The app running the migration ends while restoring, after the first of the databases; the
    // test's own registry is closed meanwhile, as only one app runs on a data root.
    manager.reset();
    services.reset();
    QProcess app;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(u"KIV_TEST_EXIT_AT"_s, u"service-migration.database-restored"_s);
    app.setProcessEnvironment(environment);
    app.start(test::reachable(QStringLiteral(KIV_MIGRATION_CHILD)),
              {m_dataRoot.path(), QString::fromLatin1(m_key.publicKey().toBase64()), shop.id.toString(),
               u"Shop on 15.99"_s, QString::number(port)});
    ASSERT_TRUE(app.waitForFinished(5 * 60'000));
    ASSERT_EQ(app.exitCode(), FaultInjection::exitStatus) << app.readAllStandardError().toStdString();

    // The next start.
    services =
        std::make_unique<ServiceManager>(ServiceManager::Context{.root = DataRoot(m_dataRoot.path()),
                                                                 .engines = m_engines.get(),
                                                                 .ports = test::servicePortsOfItsOwn()});
    const std::vector<ServiceInstance> left = services->instances();
    ASSERT_EQ(left.size(), 3U); // source, snapshot, half-made destination
    manager = std::make_unique<ServiceMigrationManager>(services.get(), configuration());
    manager->recoverInterruptedMigrations();

    EXPECT_EQ(services->instances(), std::vector<ServiceInstance>{shop});
    EXPECT_EQ(services->lastError(),
              u"The migration of "_s + shop.name +
                  u" was interrupted, so KIV took its unfinished snapshot and new service "
                  u"off the service list and kept their folders on disk."_s);
    ASSERT_TRUE(manager->recoveryDirectory());
    EXPECT_TRUE(QFileInfo(*manager->recoveryDirectory()).isDir());
    for (const ServiceInstance &made : left) {
        const QString folder = services->directory(made);
        EXPECT_TRUE(QFileInfo(folder + u"/data"_s).isDir()) << made.name.toStdString();
        // Their servers were told to stop when their app ended.
        EXPECT_TRUE(test::waitUntil([&] { return !QFile::exists(folder + u"/data/postmaster.pid"_s); },
                                    std::chrono::minutes(2)))
            << made.name.toStdString();
    }
    EXPECT_EQ(folderDigest(sourceFolder), before);
    services->setLastError(std::nullopt);
    manager->recoverInterruptedMigrations();
    EXPECT_EQ(services->lastError(), std::nullopt);

    test::awaitWithin(services->start(shop), std::chrono::minutes(2));
    ASSERT_EQ(services->status(shop.id).phase, ServiceStatus::Phase::running)
        << services->logs(shop).toStdString();
    EXPECT_EQ(asManager(shop, u"SELECT count(*) FROM orders"_s, u"shop"_s), u"2"_s);
}

TEST_F(ServiceMigrationRun, RefusesAReviewWhoseProgramsChangedBeforeMakingAnything)
{
    if (test::isRoot()) {
        EXPECT_EQ(test::rerunCurrentTestAsNobody(), 0);
        return;
    }
    const ServiceInstance shop = source(ServiceKind::mariaDB, u"10.11"_s, Fixture::mariaDBNewerRelease());
    stop(shop);
    ServiceMigrationReview review = reviewed(shop, u"Moved"_s);
    review.destinationBinary += u"-elsewhere"_s;
    EXPECT_EQ(test::awaitOutcome(manager->migrate(review)),
              u"The installed database versions changed. Review migration again."_s);
    expectOnlySourceAnd(std::nullopt, shop);
    EXPECT_FALSE(manager->recoveryDirectory());
    EXPECT_FALSE(QFile::exists(services->root().file(u"migrations"_s)));
}

} // namespace
} // namespace kiv
