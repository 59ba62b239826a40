// Engine records, the in-use guard and upgrade recovery with Debian's real PostgreSQL 15, which
// refuses to run as root: every test here runs again as nobody.
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>

#include <nlohmann/json.hpp>

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>
#include <QUuid>

#include <gtest/gtest.h>

#include "FixturePrograms.h"
#include "core/foundation/FaultInjection.h"
#include "core/foundation/JsonQt.h"
#include "core/foundation/KIVError.h"
#include "core/foundation/ProcessRunner.h"
#include "core/foundation/SyncWait.h"
#include "core/services/ServiceTestSupport.h"
#include "core/services/engines/ServiceEngine.h"
#include "core/services/engines/ServiceEngineSource.h"
#include "core/services/engines/ServiceRuntimeMigrationStore.h"
#include "core/services/postgresextensions/PostgresExtensionManager.h"
#include "core/services/processes/PostgresRoles.h"
#include "core/services/registry/ServiceManager.h"
#include "package-kit/FixturePlaces.h"
#include "package-kit/LoopbackPackageOrigin.h"
#include "package-kit/ServicePackageFixture.h"
#include "package-kit/TestSigningKey.h"
#include "support/EventWait.h"
#include "support/TestEnvironment.h"
#include "support/Unprivileged.h"

namespace kiv {
namespace {

using namespace Qt::StringLiterals;
namespace Fixture = test::ServicePackageFixture;
namespace Store = ServiceRuntimeMigrationStore;

const QString debianBin = u"/usr/lib/postgresql/15/bin"_s;

QByteArray engineSafetyFileBytes(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

ino_t engineSafetyInodeOf(const QString &path)
{
    struct stat status = {};
    return ::lstat(QFile::encodeName(path).constData(), &status) == 0 ? status.st_ino : 0;
}

ProcessResult run(const QString &program, const QStringList &arguments,
                  const EnvironmentMap &environment = {})
{
    ProcessRunner::Request request{.executable = program,
                                   .arguments = arguments,
                                   .environment = environment,
                                   .timeout = 120,
                                   .outputLimit = 100'000};
    return syncWait(ProcessRunner::run(std::move(request), {}));
}

TEST(ServiceEngineSafety, DebianPostgresDataGetsItsEngineRecordAndIsNeverOpenedWhileInUseOrLinked)
{
    if (test::isRoot()) {
        EXPECT_EQ(test::rerunCurrentTestAsNobody(), 0);
        return;
    }
    QTemporaryDir root;
    const QString folder = root.path() + u"/services/5E1F0000-0000-4000-8000-000000000015"_s;
    ASSERT_TRUE(QDir().mkpath(folder + u"/data"_s));
    const ProcessResult initialised =
        run(debianBin + u"/initdb"_s, {u"-D"_s, folder + u"/data"_s, u"-U"_s, u"kiv"_s, u"--auth=trust"_s});
    ASSERT_EQ(initialised.exitCode, 0) << initialised.stderr.toStdString();

    // Existing data of the server's own major release is adopted and recorded.
    const QString server = debianBin + u"/postgres"_s;
    syncWait(ServiceEngine::validate(ServiceKind::postgresql, server, folder));
    const QString record = folder + u"/engine.json"_s;
    struct stat status = {};
    ASSERT_EQ(::stat(QFile::encodeName(record).constData(), &status), 0);
    EXPECT_EQ(status.st_mode & 07777, 0600u);
    const QByteArray text = engineSafetyFileBytes(record);
    EXPECT_LT(text.indexOf("compatibilityLine"), text.indexOf("\"kind\""));
    EXPECT_LT(text.indexOf("\"kind\""), text.indexOf("\"version\""));
    const auto engine = nlohmann::json::parse(text.toStdString()).get<ServiceEngine::Record>();
    EXPECT_EQ(engine.kind, ServiceKind::postgresql);
    EXPECT_EQ(engine.compatibilityLine, u"15"_s);
    EXPECT_TRUE(engine.version.startsWith(u"15."_s)) << engine.version.toStdString();

    // A shell left in the data folder: nothing opens the data while it is there.
    QProcess holder;
    holder.setWorkingDirectory(folder + u"/data/base"_s);
    holder.start(u"sleep"_s, {u"300"_s});
    ASSERT_TRUE(holder.waitForStarted(5'000));
    EXPECT_EQ(
        test::failure([&] { syncWait(ServiceEngine::validate(ServiceKind::postgresql, server, folder)); }),
        u"Another process (PID %1) is using this service’s data directory, possibly on a different port. KIV "
        u"left that process and its data untouched. Stop it in the app that started it, then try again."_s
            .arg(holder.processId()));
    holder.kill();
    holder.waitForFinished(5'000);
    syncWait(ServiceEngine::validate(ServiceKind::postgresql, server, folder));

    // Data moved away and replaced by a link to it is refused, and stays where it is.
    ASSERT_TRUE(QDir().rename(folder + u"/data"_s, root.path() + u"/moved"_s));
    ASSERT_TRUE(QFile::link(root.path() + u"/moved"_s, folder + u"/data"_s));
    EXPECT_EQ(
        test::failure([&] { syncWait(ServiceEngine::validate(ServiceKind::postgresql, server, folder)); }),
        u"This service’s data folder was replaced by a link or another file. KIV left it untouched."_s);
    EXPECT_TRUE(QFileInfo(folder + u"/data"_s).isSymLink());
    EXPECT_EQ(engineSafetyFileBytes(record), text);
}

/// A stand-in server program that reports `version` and notes each time it is asked.
void writeVersionProgram(const QString &path, const QString &version, const QString &asked)
{
    QFile program(path);
    ASSERT_TRUE(program.open(QIODevice::WriteOnly | QIODevice::Truncate));
    program.write((u"#!/bin/sh\necho asked >> '"_s + asked + u"'\necho 'mariadbd  Ver "_s + version +
                   u"-MariaDB for debian-linux-gnu'\n"_s)
                      .toUtf8());
    program.close();
    ASSERT_TRUE(QFile::setPermissions(path, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));
}

TEST(ServiceEngineSafety, AProgramIsAskedItsVersionOnceUntilItIsReplacedOrRewritten)
{
    struct Change
    {
        const char *label;
        bool inPlace;
    };
    for (const Change change :
         {Change{"replaced by another file", false}, Change{"rewritten in place", true}}) {
        SCOPED_TRACE(change.label);
        QTemporaryDir root;
        const QString folder = root.path() + u"/services/5E1F0000-0000-4000-8000-000000000016"_s;
        ASSERT_TRUE(QDir().mkpath(folder + u"/data"_s));
        const QString server = root.path() + u"/mariadbd"_s;
        const QString asked = root.path() + u"/asked"_s;
        writeVersionProgram(server, u"10.11.6"_s, asked);

        for (int start = 0; start < 3; ++start) {
            syncWait(ServiceEngine::validate(ServiceKind::mariaDB, server, folder));
        }
        EXPECT_EQ(engineSafetyFileBytes(asked).count("asked"), 1);

        // Another release of the server at the same path never opens the data recorded for 10.11.
        if (change.inPlace) {
            writeVersionProgram(server, u"11.4.2"_s, asked);
        } else {
            writeVersionProgram(server + u".new"_s, u"11.4.2"_s, asked);
            ASSERT_EQ(::rename(QFile::encodeName(server + u".new"_s).constData(),
                               QFile::encodeName(server).constData()),
                      0);
        }
        EXPECT_EQ(
            test::failure([&] { syncWait(ServiceEngine::validate(ServiceKind::mariaDB, server, folder)); }),
            u"This data belongs to MariaDB 10.11, but the installed binary is MariaDB 11.4.2. Reinstall the "
            u"compatible version or migrate into a new service with the database's tools. KIV did not open "
            u"or upgrade the data."_s);
        EXPECT_EQ(engineSafetyFileBytes(asked).count("asked"), 2);
    }
}

class ServiceEngineUpgrades : public testing::Test
{
protected:
    ServiceEngineUpgrades()
        : m_origin(m_served.path())
    {
        serve({&Fixture::postgreSQL()});
        m_engines = std::make_unique<PackagedServiceEngines>(
            m_dataRoot.path(),
            PrebuiltServiceDownload::Configuration{.origin = m_origin.origin(),
                                                   .publicKey = m_key.publicKey()},
            m_origin.sessionConfiguration());
        m_manager =
            std::make_unique<ServiceManager>(ServiceManager::Context{.root = DataRoot(m_dataRoot.path()),
                                                                     .engines = m_engines.get(),
                                                                     .ports = test::servicePortsOfItsOwn()});
    }
    ~ServiceEngineUpgrades() override { test::awaitWithin(m_manager->stopAll()); }

    void serve(const std::vector<const Fixture::EnginePackage *> &engines)
    {
        std::vector<PrebuiltServiceDownload::Package> packages;
        for (const Fixture::EnginePackage *engine : engines) {
            Fixture::publish(m_origin, *engine);
            packages.push_back(engine->package);
        }
        Fixture::publishCatalogue(m_origin, m_key, packages);
    }
    void start(const ServiceInstance &instance)
    {
        test::awaitWithin(m_manager->start(instance), std::chrono::seconds(120));
        const ServiceStatus status = m_manager->status(instance.id);
        ASSERT_TRUE(status.isRunning()) << status.message.toStdString() << "\n"
                                        << m_manager->logs(instance).toStdString();
    }
    QString query(const ServiceInstance &instance, const QString &sql,
                  const QString &database = u"postgres"_s)
    {
        // The test's own changes to the catalogues are the superuser's: over the private socket.
        EnvironmentMap login = PostgresRoles::superuserLogin(instance);
        login[u"PGDATABASE"_s] = database;
        const ProcessResult result =
            run(*m_manager->clientExecutable(instance), {u"-X"_s, u"-tAc"_s, sql}, login);
        return result.exitCode == 0 ? result.stdout.trimmed() : u"failed: "_s + result.stderr;
    }
    ServiceInstance startedWithData()
    {
        const ServiceInstance postgres =
            test::awaitWithin(m_manager->add(ServiceKind::postgresql, QString(), test::freeLoopbackPort(),
                                             Fixture::postgreSQL().package.compatibilityLine, false));
        start(postgres);
        EXPECT_EQ(query(postgres, u"CREATE TABLE kept AS SELECT 42 AS n"_s), u"SELECT 1"_s);
        return postgres;
    }

    test::TemporaryDataRoot m_dataRoot;
    QTemporaryDir m_served;
    test::LoopbackPackageOrigin m_origin;
    test::TestSigningKey m_key;
    std::unique_ptr<PackagedServiceEngines> m_engines;
    std::unique_ptr<ServiceManager> m_manager;
};

TEST_F(ServiceEngineUpgrades, AKillAtAnyStepOfAnUpgradeIsRecoveredOnTheNextStartWithTheOriginalData)
{
    if (test::isRoot()) {
        EXPECT_EQ(test::rerunCurrentTestAsNobody(), 0);
        return;
    }
    const ServiceInstance postgres = startedWithData();
    test::awaitWithin(m_manager->stop(postgres));
    const QString folder = m_manager->directory(postgres);
    const QString data = folder + u"/data"_s;
    const ino_t original = engineSafetyInodeOf(data);
    const QByteArray engine = engineSafetyFileBytes(folder + u"/engine.json"_s);
    const auto source = ServiceRuntimeRecordStore::read(ServiceRuntimeRecordStore::bindingName, folder)
                            ->get<ServiceRuntimeBinding>();
    ServiceRuntimeBinding target = source;
    target.packageID = u"postgresql-newer-test"_s;
    target.version = source.compatibilityLine + u".98"_s;

    struct Case
    {
        const char *label;
        std::function<void()> steps;
    };
    const auto triedCopy = [&] {
        // What the new server would have written on the copy before the crash.
        test::writeFile(data + u"/tried-by-the-new-server"_s, "x");
        test::writeFile(folder + u"/engine.json"_s,
                        R"({"compatibilityLine":"15","kind":"postgresql","version":"15.98"})");
    };
    const Case cases[] = {
        {"while preparing", [&] { Store::prepare(folder, source, target, {}); }},
        {"between the two moves of activation",
         [&] {
             const Store::Journal journal = Store::prepare(folder, source, target, {});
             QDir().rename(data, folder + u"/runtime-migrations/"_s + journal.id + u"/original-data"_s);
         }},
        {"while testing the copy",
         [&] {
             Store::activate(Store::prepare(folder, source, target, {}), folder);
             triedCopy();
         }},
        {"before the commit's last write",
         [&] {
             Store::activate(Store::prepare(folder, source, target, {}), folder);
             triedCopy();
             ServiceRuntimeRecordStore::write(nlohmann::json(target), ServiceRuntimeRecordStore::bindingName,
                                              folder);
             // The next record's write was cut short.
             test::writeFile(folder + u"/.runtime-policy.json."_s +
                                 QUuid::createUuid().toString(QUuid::WithoutBraces) + u".tmp"_s,
                             "{", 0600);
         }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        test::crashAfter(c.steps);
        ASSERT_TRUE(Store::readJournal(folder)->isUnfinished());
        start(postgres);
        EXPECT_EQ(m_manager->runtimeMigrations().at(postgres.id),
                  ServiceRuntimeMigrationState::failedUsingExisting(
                      u"The interrupted runtime upgrade was recovered. Using the existing runtime."_s));
        EXPECT_EQ(Store::readJournal(folder)->phase, Store::Phase::rolledBack);
        EXPECT_EQ(engineSafetyInodeOf(data), original);
        EXPECT_FALSE(QFile::exists(data + u"/tried-by-the-new-server"_s));
        EXPECT_EQ(engineSafetyFileBytes(folder + u"/engine.json"_s), engine);
        EXPECT_EQ(query(postgres, u"SELECT 1"_s), u"1"_s);
        EXPECT_EQ(query(postgres, u"SELECT n FROM kept"_s), u"42"_s);
        test::awaitWithin(m_manager->stop(postgres));
        EXPECT_EQ(QDir(folder).entryList({u".*.tmp"_s}, QDir::Files | QDir::Hidden), QStringList());
        // What is kept aside is a tried copy, never an empty folder.
        QDirIterator kept(folder + u"/runtime-migrations"_s, {u"failed-data-*"_s}, QDir::Dirs,
                          QDirIterator::Subdirectories);
        while (kept.hasNext()) {
            const QString aside = kept.next();
            EXPECT_FALSE(QDir(aside).isEmpty(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot))
                << aside.toStdString();
        }
    }
}

TEST_F(ServiceEngineUpgrades, AnAppEndedWhileItsTriedServerRunsIsRecoveredOnTheNextStart)
{
    if (test::isRoot()) {
        EXPECT_EQ(test::rerunCurrentTestAsNobody(), 0);
        return;
    }
    const ServiceInstance postgres = startedWithData();
    test::awaitWithin(m_manager->stop(postgres));
    const QString folder = m_manager->directory(postgres);
    const QString data = folder + u"/data"_s;
    const ino_t original = engineSafetyInodeOf(data);
    // Bound to Debian's own server, found outside KIV: every start tries the upgrade to the
    // installed package of its line until one fails.
    const QString debian = u"/usr/lib/postgresql/15/bin/postgres"_s;
    const auto signedBinding = ServiceRuntimeRecordStore::read(ServiceRuntimeRecordStore::bindingName, folder)
                                   ->get<ServiceRuntimeBinding>();
    const ServiceRuntimeBinding legacy{.packageID = std::nullopt,
                                       .kind = ServiceKind::postgresql,
                                       .version = signedBinding.version,
                                       .compatibilityLine = signedBinding.compatibilityLine,
                                       .legacyExecutable = debian,
                                       .legacySHA256 = Store::sha256(debian)};
    ServiceRuntimeRecordStore::write(nlohmann::json(legacy), ServiceRuntimeRecordStore::bindingName, folder);

    // The app starting it ends as soon as the tried server runs on the private copy; the test's
    // own registry is closed meanwhile, as only one app runs on a data root.
    m_manager.reset();
    QProcess app;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(u"KIV_TEST_EXIT_AT"_s, u"runtime-upgrade.tried-server-started"_s);
    app.setProcessEnvironment(environment);
    app.start(test::reachable(QStringLiteral(KIV_SERVICE_START_CHILD)),
              {m_dataRoot.path(), QString::fromLatin1(m_key.publicKey().toBase64()), postgres.id.toString()});
    ASSERT_TRUE(app.waitForFinished(180'000));
    ASSERT_EQ(app.exitCode(), FaultInjection::exitStatus) << app.readAllStandardError().toStdString();
    ASSERT_EQ(Store::readJournal(folder)->phase, Store::Phase::testing);
    EXPECT_NE(engineSafetyInodeOf(data), original);
    // The tried server was told to stop when its app ended.
    ASSERT_TRUE(test::waitUntil([&] { return !QFile::exists(data + u"/postmaster.pid"_s); },
                                std::chrono::minutes(2)));

    // The next start, which says that it recovered the upgrade.
    m_manager =
        std::make_unique<ServiceManager>(ServiceManager::Context{.root = DataRoot(m_dataRoot.path()),
                                                                 .engines = m_engines.get(),
                                                                 .ports = test::servicePortsOfItsOwn()});
    EXPECT_EQ(m_manager->runtimeUpgradeOutcome(postgres.id, 0), std::nullopt);
    start(postgres);
    EXPECT_EQ(m_manager->runtimeMigrations().at(postgres.id),
              ServiceRuntimeMigrationState::failedUsingExisting(
                  u"The interrupted runtime upgrade was recovered. Using the existing runtime."_s));
    EXPECT_EQ(m_manager->runtimeUpgradeOutcome(postgres.id, 0),
              u"The interrupted runtime upgrade was recovered. Using the existing runtime."_s);
    EXPECT_EQ(Store::readJournal(folder)->phase, Store::Phase::rolledBack);
    EXPECT_EQ(engineSafetyInodeOf(data), original);
    EXPECT_EQ(ServiceRuntimeRecordStore::read(ServiceRuntimeRecordStore::bindingName, folder)
                  ->get<ServiceRuntimeBinding>(),
              legacy);
    EXPECT_EQ(query(postgres, u"SELECT n FROM kept"_s), u"42"_s);
    const int attempts = m_manager->runtimeUpgradeAttempts(postgres.id);

    // With the failure on record, the next start stays on the existing runtime without trying
    // again; a retry asked for tries again and commits.
    test::awaitWithin(m_manager->stop(postgres));
    start(postgres);
    EXPECT_EQ(m_manager->runtimeUpgradeOutcome(postgres.id, attempts), std::nullopt);
    test::awaitWithin(m_manager->retryRuntimeMigration(postgres), std::chrono::seconds(120));
    EXPECT_EQ(m_manager->runtimeUpgradeOutcome(postgres.id, attempts),
              u"The runtime upgrade finished, and the service runs on KIV’s standalone runtime."_s);
    EXPECT_EQ(Store::readJournal(folder)->phase, Store::Phase::committed);
    EXPECT_TRUE(m_manager->status(postgres.id).isRunning())
        << m_manager->status(postgres.id).message.toStdString();
    EXPECT_EQ(query(postgres, u"SELECT n FROM kept"_s), u"42"_s);
}

TEST_F(ServiceEngineUpgrades, AnUpgradeMissingALibraryOfADatabasesFunctionsStaysOnThePreviousRuntime)
{
    if (test::isRoot()) {
        EXPECT_EQ(test::rerunCurrentTestAsNobody(), 0);
        return;
    }
    const ServiceInstance postgres = startedWithData();
    const QString folder = m_manager->directory(postgres);
    const QByteArray binding = engineSafetyFileBytes(folder + u"/runtime.json"_s);
    EXPECT_EQ(query(postgres,
                    u"CREATE FUNCTION gone() RETURNS int AS '$libdir/plpgsql', 'plpgsql_call_handler' "
                    u"LANGUAGE C"_s),
              u"CREATE FUNCTION"_s);
    EXPECT_EQ(query(postgres, u"UPDATE pg_proc SET probin = '$libdir/kiv_gone' WHERE proname = 'gone'"_s),
              u"UPDATE 1"_s);

    const Fixture::EnginePackage &current = Fixture::postgreSQL();
    const QString major = current.package.compatibilityLine;
    const Fixture::EnginePackage later =
        Fixture::renamed(current, u"postgresql-"_s + major + u".100-test"_s, major + u".100"_s);
    serve({&current, &later});
    const ServiceRuntimeUpdateResult refused =
        test::awaitWithin(m_manager->updateRuntime(postgres, later.package.id), std::chrono::seconds(120));
    EXPECT_EQ(refused.outcome, ServiceRuntimeUpdateResult::Outcome::failed);
    const QString message = refused.message.value_or(QString());
    EXPECT_TRUE(message.startsWith(u"Runtime upgrade did not finish. "_s)) << message.toStdString();
    EXPECT_TRUE(message.contains(u"$libdir/kiv_gone"_s)) << message.toStdString();
    ASSERT_TRUE(m_manager->status(postgres.id).isRunning())
        << m_manager->status(postgres.id).message.toStdString();
    EXPECT_EQ(engineSafetyFileBytes(folder + u"/runtime.json"_s), binding);
    EXPECT_EQ(Store::readJournal(folder)->phase, Store::Phase::rolledBack);
    EXPECT_EQ(query(postgres, u"SELECT n FROM kept"_s), u"42"_s);
}

TEST_F(ServiceEngineUpgrades, ATriedServerEndingRightAfterItsCheckIsUndoneAndThePreviousRuntimeStartedAgain)
{
    if (test::isRoot()) {
        EXPECT_EQ(test::rerunCurrentTestAsNobody(), 0);
        return;
    }
    const ServiceInstance postgres = startedWithData();
    const QString folder = m_manager->directory(postgres);
    const QByteArray binding = engineSafetyFileBytes(folder + u"/runtime.json"_s);
    // A native function of the last library in the last database: loading it is the check's last
    // step, after which the tried runtime's client shuts the server down.
    EXPECT_EQ(query(postgres, u"CREATE DATABASE zz"_s), u"CREATE DATABASE"_s);
    EXPECT_EQ(query(postgres,
                    u"CREATE FUNCTION last() RETURNS uuid AS '$libdir/uuid-ossp', 'uuid_generate_v4' "
                    u"LANGUAGE C"_s,
                    u"zz"_s),
              u"CREATE FUNCTION"_s);
    const Fixture::EnginePackage &current = Fixture::postgreSQL();
    const Fixture::EnginePackage later =
        Fixture::postgreSQLWithClient(current.package.compatibilityLine + u".101"_s,
                                      test::reachable(QString::fromUtf8(test::psqlEndingServerProgram)));
    serve({&current, &later});

    const ServiceRuntimeUpdateResult result =
        test::awaitWithin(m_manager->updateRuntime(postgres, later.package.id), std::chrono::seconds(120));
    EXPECT_EQ(result.outcome, ServiceRuntimeUpdateResult::Outcome::failed);
    EXPECT_EQ(result.message, u"Runtime upgrade did not finish. PostgreSQL stopped by itself right after it "
                              u"started. Open its log for details. Using the existing runtime. The existing "
                              u"runtime and database are retained."_s);
    ASSERT_TRUE(m_manager->status(postgres.id).isRunning())
        << m_manager->status(postgres.id).message.toStdString();
    EXPECT_EQ(engineSafetyFileBytes(folder + u"/runtime.json"_s), binding);
    EXPECT_EQ(Store::readJournal(folder)->phase, Store::Phase::rolledBack);
    EXPECT_EQ(query(postgres, u"SELECT n FROM kept"_s), u"42"_s);
}

TEST_F(ServiceEngineUpgrades, AStartRefusesAPackageWhoseFilesChangedAndLeavesTheDatabaseUntouched)
{
    if (test::isRoot()) {
        EXPECT_EQ(test::rerunCurrentTestAsNobody(), 0);
        return;
    }
    const ServiceInstance postgres = startedWithData();
    test::awaitWithin(m_manager->stop(postgres));
    const QString folder = m_manager->directory(postgres);
    const ino_t data = engineSafetyInodeOf(folder + u"/data"_s);
    const QString client = QFileInfo(*m_manager->executable(postgres)).path() + u"/psql"_s;
    QFile changed(client);
    ASSERT_TRUE(changed.open(QIODevice::Append));
    changed.write("changed");
    changed.close();

    test::awaitWithin(m_manager->start(postgres), std::chrono::seconds(120));
    EXPECT_EQ(m_manager->status(postgres.id).phase, ServiceStatus::Phase::failed);
    EXPECT_EQ(m_manager->status(postgres.id).message,
              u"The exact signed runtime for this service is unavailable or changed. Its database was left "
              u"untouched."_s);
    EXPECT_EQ(engineSafetyInodeOf(folder + u"/data"_s), data);
}

class PostgresExtensions : public ServiceEngineUpgrades
{};

TEST_F(PostgresExtensions, RefreshReadsTheServersInventoryOnlyForTheCurrentRunningRecord)
{
    if (test::isRoot()) {
        EXPECT_EQ(test::rerunCurrentTestAsNobody(), 0);
        return;
    }
    const ServiceInstance postgres = startedWithData();
    PostgresExtensionManager extensions(m_manager.get());
    test::awaitWithin(extensions.refresh(postgres, u"postgres"_s));
    EXPECT_EQ(extensions.serverMajor(), Fixture::postgreSQL().package.compatibilityLine.toInt());
    EXPECT_TRUE(extensions.databases().contains(u"postgres"_s));
    EXPECT_FALSE(extensions.databases().contains(u"template1"_s));
    // Offered is what the server's extension folder holds (Debian's, where PostGIS and pgRouting
    // lie), enabled none; the package carries none of the modules.
    const auto offered = [&](const QString &name) -> std::optional<QString> {
        const QString version = query(
            postgres, u"SELECT default_version FROM pg_available_extensions WHERE name='"_s + name + u"'"_s);
        return version.isEmpty() ? std::nullopt : std::optional(version);
    };
    const std::vector<PostgresExtensionState> none = {
        {PostgresExtensionKind::postgis, offered(u"postgis"_s), std::nullopt},
        {PostgresExtensionKind::pgrouting, offered(u"pgrouting"_s), std::nullopt},
        {PostgresExtensionKind::vector, offered(u"vector"_s), std::nullopt}};
    EXPECT_EQ(extensions.extensions(), none);
    EXPECT_FALSE(extensions.isBusy());
    for (const PostgresExtensionKind kind : allPostgresExtensionKinds()) {
        EXPECT_FALSE(extensions.binariesAvailable(kind, postgres));
    }

    const auto failure = [&](const ServiceInstance &instance, const QString &database) {
        try {
            test::awaitWithin(extensions.refresh(instance, database));
        } catch (const KIVError &error) {
            return error.message();
        }
        return QString();
    };
    ServiceInstance moved = postgres;
    moved.setPort(postgres.port + 1);
    EXPECT_EQ(failure(moved, u"postgres"_s), u"Choose a current KIV PostgreSQL instance."_s);
    EXPECT_EQ(failure(postgres, u"host=elsewhere"_s), u"Choose a database name containing letters, digits, "
                                                      u"underscores, dollar signs or hyphens. Connection "
                                                      u"strings are not accepted."_s);
    test::awaitWithin(m_manager->stop(postgres));
    EXPECT_EQ(failure(postgres, u"postgres"_s),
              u"Start PostgreSQL to inspect or enable extensions in a database."_s);
    EXPECT_EQ(extensions.extensions(), none);
    EXPECT_FALSE(extensions.isBusy());
}

TEST_F(PostgresExtensions, ChangesNeedAnOfferedEnabledExtensionAndLeaveNothingHalfDone)
{
    if (test::isRoot()) {
        EXPECT_EQ(test::rerunCurrentTestAsNobody(), 0);
        return;
    }
    const ServiceInstance postgres = startedWithData();
    PostgresExtensionManager extensions(m_manager.get());
    QStringList operations;
    QObject::connect(&extensions, &PostgresExtensionManager::changed, [&] {
        if (!extensions.operation().isEmpty()) {
            operations << extensions.operation();
        }
    });
    const auto failure = [](const std::function<void()> &action) {
        try {
            action();
        } catch (const KIVError &error) {
            return error.message();
        }
        return QString();
    };

    // The package carries no PostGIS module: the transaction fails whole, nothing is left behind.
    const QString refused = failure([&] {
        test::awaitWithin(extensions.enable(PostgresExtensionKind::pgrouting, postgres, u"postgres"_s));
    });
    EXPECT_TRUE(refused.contains(u"postgis"_s)) << refused.toStdString();
    EXPECT_EQ(operations, QStringList{u"Enabling pgRouting in postgres…"_s});
    EXPECT_FALSE(extensions.isBusy());
    EXPECT_EQ(
        query(postgres, u"SELECT count(*) FROM pg_extension WHERE extname IN ('postgis','pgrouting')"_s),
        u"0"_s);

    EXPECT_EQ(failure([&] {
                  test::awaitWithin(extensions.review(PostgresExtensionChange::update,
                                                      PostgresExtensionKind::vector, postgres,
                                                      u"postgres"_s));
              }),
              u"This extension is no longer enabled in the selected database. Refresh its status."_s);
    EXPECT_FALSE(extensions.isBusy());

    const PostgresExtensionReview incomplete{QUuid::createUuid(),
                                             postgres,
                                             u"postgres"_s,
                                             PostgresExtensionKind::vector,
                                             PostgresExtensionChange::update,
                                             u"0.8.0"_s,
                                             std::nullopt};
    EXPECT_EQ(failure([&] { test::awaitWithin(extensions.apply(incomplete)); }),
              u"The extension review is incomplete. Review the change again."_s);
    // The guard in the script: an extension that is not at the reviewed version is left alone.
    PostgresExtensionReview stale = incomplete;
    stale.change = PostgresExtensionChange::remove;
    const QString changed = failure([&] { test::awaitWithin(extensions.apply(stale)); });
    EXPECT_TRUE(changed.contains(u"The extension changed after review. Refresh and review it again."_s))
        << changed.toStdString();

    test::awaitWithin(m_manager->stop(postgres));
    EXPECT_EQ(failure([&] { test::awaitWithin(extensions.apply(stale)); }),
              u"Start PostgreSQL to inspect or enable extensions in a database."_s);
}

/// The PostgreSQL package that carries PostGIS and pgRouting, served in place of the plain one.
class PostgresExtensionPackages : public ServiceEngineUpgrades
{
protected:
    PostgresExtensionPackages() { serve({&Fixture::postgreSQLWithExtensions()}); }

    QString enabledExtensions(const ServiceInstance &instance)
    {
        return query(instance, u"SELECT string_agg(extname || ' ' || extversion, ',' ORDER BY extname) FROM "
                               u"pg_extension WHERE extname IN ('postgis','pgrouting','vector')"_s);
    }
};

TEST_F(PostgresExtensionPackages, PgRoutingBringsPostGisWhichCannotBeRemovedWhilePgRoutingNeedsIt)
{
    if (test::isRoot()) {
        EXPECT_EQ(test::rerunCurrentTestAsNobody(), 0);
        return;
    }
    const ServiceInstance postgres = startedWithData();
    PostgresExtensionManager extensions(m_manager.get());
    EXPECT_TRUE(extensions.binariesAvailable(PostgresExtensionKind::postgis, postgres));
    EXPECT_TRUE(extensions.binariesAvailable(PostgresExtensionKind::pgrouting, postgres));
    EXPECT_FALSE(extensions.binariesAvailable(PostgresExtensionKind::vector, postgres));
    const auto installed = [&](PostgresExtensionKind kind) {
        return extensions.extensions().at(static_cast<size_t>(kind)).installedVersion;
    };
    const auto review = [&](PostgresExtensionChange change, PostgresExtensionKind kind) {
        return test::awaitWithin(extensions.review(change, kind, postgres, u"postgres"_s));
    };
    const auto apply = [&](const PostgresExtensionReview &reviewed) {
        test::awaitWithin(extensions.apply(reviewed), std::chrono::seconds(120));
    };

    test::awaitWithin(extensions.enable(PostgresExtensionKind::pgrouting, postgres, u"postgres"_s),
                      std::chrono::seconds(120));
    ASSERT_EQ(extensions.extensions().size(), 3u);
    for (const PostgresExtensionState &state : extensions.extensions()) {
        SCOPED_TRACE(extensionName(state.kind).toStdString());
        // Enabled at the default version the server offers, or not at all for pgvector.
        EXPECT_EQ(state.installedVersion,
                  state.kind == PostgresExtensionKind::vector ? std::nullopt : state.availableVersion);
    }
    ASSERT_TRUE(installed(PostgresExtensionKind::postgis) && installed(PostgresExtensionKind::pgrouting));
    const QString current = *installed(PostgresExtensionKind::postgis);
    const QString routing = *installed(PostgresExtensionKind::pgrouting);
    const QString both = u"pgrouting "_s + routing + u",postgis "_s + current;
    EXPECT_EQ(enabledExtensions(postgres), both);

    // Nothing newer is offered for the versions just enabled. Older versions, as the catalogue would
    // hold them after a server update, are set by hand: pgRouting's has an update script to the
    // offered version, PostGIS's made-up one has none.
    EXPECT_EQ(test::awaitOutcome(extensions.review(PostgresExtensionChange::update,
                                                   PostgresExtensionKind::postgis, postgres, u"postgres"_s)),
              u"This database already uses the installed extension package's current version."_s);
    const auto setVersion = [&](const QString &name, const QString &version) {
        EXPECT_EQ(query(postgres, u"UPDATE pg_extension SET extversion = '"_s + version +
                                      u"' WHERE extname = '"_s + name + u"'"_s),
                  u"UPDATE 1"_s);
    };
    setVersion(u"pgrouting"_s, u"3.0.0"_s);
    const PostgresExtensionReview update =
        review(PostgresExtensionChange::update, PostgresExtensionKind::pgrouting);
    EXPECT_EQ(update.installedVersion, u"3.0.0"_s);
    EXPECT_EQ(update.targetVersion, routing);
    setVersion(u"postgis"_s, u"1.0"_s);
    EXPECT_EQ(test::awaitOutcome(extensions.review(PostgresExtensionChange::update,
                                                   PostgresExtensionKind::postgis, postgres, u"postgres"_s)),
              u"The installed package does not provide an update path from 1.0 to "_s + current +
                  u". Install a compatible package before updating this database."_s);
    setVersion(u"postgis"_s, current);
    // Another client moved pgRouting after the review: the update is refused and changes nothing.
    setVersion(u"pgrouting"_s, routing);
    const QString moved = test::awaitOutcome(extensions.apply(update));
    EXPECT_TRUE(moved.contains(u"The extension changed after review. Refresh and review it again."_s))
        << moved.toStdString();
    EXPECT_EQ(enabledExtensions(postgres), both);

    // The removal is reviewed, but PostgreSQL refuses it while pgRouting depends on PostGIS.
    const PostgresExtensionReview removal =
        review(PostgresExtensionChange::remove, PostgresExtensionKind::postgis);
    EXPECT_EQ(removal.installedVersion, current);
    EXPECT_EQ(removal.targetVersion, std::nullopt);
    const QString refused = test::awaitOutcome(extensions.apply(removal));
    EXPECT_TRUE(refused.contains(u"cannot drop extension postgis because other objects depend on it"_s))
        << refused.toStdString();
    EXPECT_TRUE(refused.contains(u"extension pgrouting depends on extension postgis"_s))
        << refused.toStdString();
    EXPECT_FALSE(extensions.isBusy());
    EXPECT_EQ(enabledExtensions(postgres), both);
    test::awaitWithin(extensions.refresh(postgres, u"postgres"_s));
    EXPECT_EQ(installed(PostgresExtensionKind::postgis), current);
    EXPECT_TRUE(installed(PostgresExtensionKind::pgrouting));

    // Without pgRouting the same review goes through, and each apply refreshes the states.
    apply(review(PostgresExtensionChange::remove, PostgresExtensionKind::pgrouting));
    EXPECT_EQ(installed(PostgresExtensionKind::pgrouting), std::nullopt);
    EXPECT_EQ(installed(PostgresExtensionKind::postgis), current);
    apply(removal);
    EXPECT_EQ(installed(PostgresExtensionKind::postgis), std::nullopt);
    EXPECT_EQ(enabledExtensions(postgres), QString());
    EXPECT_EQ(query(postgres, u"SELECT n FROM kept"_s), u"42"_s);
}

} // namespace
} // namespace kiv
