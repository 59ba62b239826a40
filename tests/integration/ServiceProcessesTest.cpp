// Service instances started for real from signed engine packages built from Debian's servers:
// data initialised on first start, readiness, logs, stops that leave no process behind, the exit
// watch and automatic start. PostgreSQL, MariaDB and Memcached refuse to run as root: as root
// they run as the service account, and the other tests of them run again as nobody.
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <set>

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QScopeGuard>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include "core/foundation/KIVError.h"
#include "core/foundation/OwnedCommandChildren.h"
#include "core/foundation/ProcessRunner.h"
#include "core/foundation/StoredJson.h"
#include "core/foundation/SyncWait.h"
#include "core/services/engines/ServiceEngineSource.h"
#include "core/services/instances/ServiceDatabaseCredentials.h"
#include "core/services/instances/ServiceInstanceFolder.h"
#include "core/services/processes/PostgresRoles.h"
#include "core/services/processes/ServiceAccount.h"
#include "core/services/processes/ServiceLaunchConfiguration.h"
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
namespace Fixture = test::ServicePackageFixture;

/// What a client printed, trimmed; the run must succeed.
QString answer(const QString &program, const QStringList &arguments, const EnvironmentMap &environment = {})
{
    ProcessRunner::Request request{.executable = program,
                                   .arguments = arguments,
                                   .environment = environment,
                                   .timeout = 30,
                                   .outputLimit = 100'000};
    const ProcessResult result = syncWait(ProcessRunner::run(std::move(request), {}));
    result.requireSuccess();
    return result.stdout.trimmed();
}

bool isGone(std::int32_t pid)
{
    const auto entry = OwnedCommandChildren::processEntry(pid);
    return !entry || entry->isZombie();
}

/// The real and effective user of a running process.
std::pair<uid_t, uid_t> processUsers(std::int32_t pid)
{
    QFile status(u"/proc/%1/status"_s.arg(pid));
    if (status.open(QIODevice::ReadOnly)) {
        for (const QByteArray &line : status.readAll().split('\n')) {
            if (line.startsWith("Uid:")) {
                const QList<QByteArray> fields = line.simplified().split(' ');
                return {fields.value(1).toUInt(), fields.value(2).toUInt()};
            }
        }
    }
    return {~0u, ~0u};
}

uid_t ownerOf(const QString &path)
{
    struct stat status = {};
    return ::lstat(QFile::encodeName(path).constData(), &status) == 0 ? status.st_uid : ~0u;
}

/// `folder` and everything in it given to root, private to it, as a server run as root leaves its
/// files; the owners found in it other than root are answered.
std::set<uid_t> giveToRoot(const QString &folder)
{
    std::set<uid_t> owners;
    QStringList paths{folder};
    QDirIterator entries(folder, QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                         QDirIterator::Subdirectories);
    while (entries.hasNext()) {
        paths.append(entries.next());
    }
    for (const QString &path : paths) {
        const QByteArray encoded = QFile::encodeName(path);
        if (ownerOf(path) != 0) {
            owners.insert(ownerOf(path));
        }
        EXPECT_EQ(::lchown(encoded.constData(), 0, 0), 0) << path.toStdString();
    }
    EXPECT_EQ(::chmod(QFile::encodeName(folder).constData(), 0700), 0);
    return owners;
}

/// Whether every entry of `folder`, the folder included, belongs to `user`.
bool ownsEverything(const QString &folder, uid_t user)
{
    bool all = ownerOf(folder) == user;
    QDirIterator entries(folder, QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                         QDirIterator::Subdirectories);
    while (entries.hasNext()) {
        all = ownerOf(entries.next()) == user && all;
    }
    return all;
}

QByteArray contents(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

class ServiceProcesses : public testing::Test
{
protected:
    ServiceProcesses()
        : m_origin(m_served.path())
    {
        serve({&Fixture::redis(), &Fixture::mariaDB(), &Fixture::postgreSQL(), &Fixture::memcached()});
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
    ~ServiceProcesses() override
    {
        test::awaitWithin(m_manager->stopAll());
        for (const std::int32_t pid : m_started) {
            EXPECT_TRUE(isGone(pid)) << "server " << pid << " outlived its stop";
        }
    }

    void serve(const std::vector<const Fixture::EnginePackage *> &engines)
    {
        std::vector<PrebuiltServiceDownload::Package> packages;
        for (const Fixture::EnginePackage *engine : engines) {
            Fixture::publish(m_origin, *engine);
            packages.push_back(engine->package);
        }
        Fixture::publishCatalogue(m_origin, m_key, packages);
    }
    /// A free loopback port whose ports for `kind` no registered instance uses: a stopped instance
    /// keeps its ports, which the system may hand out again.
    int freePort(ServiceKind kind) const
    {
        const std::vector<ServiceInstance> &registered = m_manager->instances();
        for (;;) {
            const std::vector<int> wanted = ports(kind, test::freeLoopbackPorts(2));
            const auto uses = [&wanted](const ServiceInstance &other) {
                const std::vector<int> used = other.ports();
                return std::find_first_of(wanted.begin(), wanted.end(), used.begin(), used.end()) !=
                       wanted.end();
            };
            const bool taken = std::any_of(registered.begin(), registered.end(), uses);
            if (!taken) {
                return wanted.front();
            }
        }
    }
    ServiceInstance added(ServiceKind kind, const QString &version = u"Default"_s, bool autoStart = false)
    {
        return test::awaitWithin(m_manager->add(kind, QString(), freePort(kind), version, autoStart));
    }
    /// Starts the instance and requires it running, remembering its process for the final check.
    void started(const ServiceInstance &instance)
    {
        test::awaitWithin(m_manager->start(instance), std::chrono::seconds(120));
        const ServiceStatus status = m_manager->status(instance.id);
        ASSERT_EQ(status.phase, ServiceStatus::Phase::running) << status.message.toStdString() << "\n"
                                                               << m_manager->logs(instance).toStdString();
        m_started.push_back(*m_manager->processID(instance));
    }
    QString client(const ServiceInstance &instance) { return *m_manager->clientExecutable(instance); }

    test::TemporaryDataRoot m_dataRoot;
    QTemporaryDir m_served;
    test::LoopbackPackageOrigin m_origin;
    test::TestSigningKey m_key;
    std::unique_ptr<PackagedServiceEngines> m_engines;
    std::unique_ptr<ServiceManager> m_manager;
    std::vector<std::int32_t> m_started;
};

TEST_F(ServiceProcesses, RedisAnswersItsClientAndStopsWithoutLeavingAProcess)
{
    const ServiceInstance redis = added(ServiceKind::redis);
    started(redis);
    const QStringList address = {u"-h"_s, u"127.0.0.1"_s, u"-p"_s, QString::number(redis.port)};
    EXPECT_EQ(answer(client(redis), address + QStringList{u"ping"_s}), u"PONG"_s);
    EXPECT_EQ(answer(client(redis), address + QStringList{u"config"_s, u"get"_s, u"bind"_s}),
              u"bind\n127.0.0.1"_s);

    const std::int32_t pid = *m_manager->processID(redis);
    test::awaitWithin(m_manager->stop(redis));
    EXPECT_EQ(m_manager->status(redis.id), ServiceStatus::stopped());
    EXPECT_TRUE(isGone(pid));
    EXPECT_FALSE(ServiceManager::portIsOpen(redis.port));
    // The server's own start-up lines reached the instance log, which only its owner may read.
    EXPECT_TRUE(m_manager->logs(redis).contains(u"Ready to accept connections"_s));
    EXPECT_EQ(QFile::permissions(m_manager->logPath(redis)) & 0x0077, QFileDevice::Permissions());
}

// As root (the set-up user of a fresh machine), every server runs as the service account: their
// processes and data folders are the account's, the rest of the instance folder stays root's, and
// KIV still reaches them over their sockets and ports.
TEST_F(ServiceProcesses, AsRootEveryServerRunsAsTheServiceAccount)
{
    if (!test::isRoot()) {
        GTEST_SKIP() << "only root hands its servers to the account";
    }
    const std::optional<ServiceAccount::Identity> account = ServiceAccount::find(ServiceAccount::name);
    ASSERT_TRUE(account) << "scripts/install-deps.sh creates the account";
    const ServiceInstance mariadb = added(ServiceKind::mariaDB);
    const ServiceInstance postgres = added(ServiceKind::postgresql, u"15"_s);
    const ServiceInstance memcached = added(ServiceKind::memcached);
    const ServiceInstance redis = added(ServiceKind::redis);
    for (const ServiceInstance &instance : {mariadb, postgres, memcached, redis}) {
        SCOPED_TRACE(title(instance.kind).toStdString());
        started(instance);
        EXPECT_EQ(processUsers(*m_manager->processID(instance)), (std::pair{account->uid, account->uid}));
        EXPECT_EQ(ownerOf(m_manager->directory(instance)), 0u);
    }
    for (const ServiceInstance &instance : {mariadb, postgres}) {
        EXPECT_EQ(ownerOf(m_manager->directory(instance) + u"/data"_s), account->uid);
        EXPECT_EQ(ownerOf(ServiceLaunch::socketDirectory(instance)), account->uid);
        EXPECT_EQ(ownerOf(m_manager->logPath(instance)), 0u);
        EXPECT_EQ(ownerOf(ServiceInstanceFolder::configurationPath(DataRoot(m_dataRoot.path()), instance)),
                  0u);
    }
    EXPECT_EQ(ownerOf(m_manager->directory(mariadb) + u"/data/mysql"_s), account->uid);
    EXPECT_EQ(ownerOf(m_manager->directory(postgres) + u"/data/PG_VERSION"_s), account->uid);

    QStringList mariadbQuery =
        ServiceDatabaseCredentials::mysqlArguments(mariadb, DataRoot(m_dataRoot.path()));
    mariadbQuery << u"--batch"_s << u"--skip-column-names"_s << u"--execute=SELECT 1"_s;
    EXPECT_EQ(answer(client(mariadb), mariadbQuery), u"1"_s);
    const EnvironmentMap postgresLogin = {{u"PGHOST"_s, ServiceLaunch::socketDirectory(postgres)},
                                          {u"PGPORT"_s, QString::number(postgres.port)},
                                          {u"PGUSER"_s, postgres.managedUsername},
                                          {u"PGDATABASE"_s, u"postgres"_s}};
    EXPECT_EQ(answer(client(postgres), {u"-X"_s, u"-tAc"_s, u"SELECT 1"_s}, postgresLogin), u"1"_s);
}

TEST_F(ServiceProcesses, SQLServersInitialiseTheirDataOnFirstStartAndAnswerQueries)
{
    if (test::isRoot()) {
        EXPECT_EQ(test::rerunCurrentTestAsNobody(), 0);
        return;
    }
    const ServiceInstance mariadb = added(ServiceKind::mariaDB);
    const ServiceInstance postgres = added(ServiceKind::postgresql, u"15"_s);
    started(mariadb);
    started(postgres);

    QStringList mariadbQuery =
        ServiceDatabaseCredentials::mysqlArguments(mariadb, DataRoot(m_dataRoot.path()));
    mariadbQuery << u"--batch"_s << u"--skip-column-names"_s << u"--execute=SELECT 1"_s;
    EXPECT_EQ(answer(client(mariadb), mariadbQuery), u"1"_s);
    const EnvironmentMap postgresLogin = {{u"PGHOST"_s, u"127.0.0.1"_s},
                                          {u"PGPORT"_s, QString::number(postgres.port)},
                                          {u"PGUSER"_s, postgres.managedUsername},
                                          {u"PGDATABASE"_s, u"postgres"_s}};
    EXPECT_EQ(answer(client(postgres), {u"-X"_s, u"-tAc"_s, u"SELECT 1"_s}, postgresLogin), u"1"_s);
    const QString folder = m_manager->directory(postgres);
    EXPECT_TRUE(QFile::exists(folder + u"/data/PG_VERSION"_s));
    EXPECT_TRUE(QFile::exists(folder + u"/engine.json"_s));

    // A later start finds the data initialised and keeps what was written.
    EXPECT_EQ(answer(client(postgres), {u"-X"_s, u"-tAc"_s, u"CREATE TABLE kept (n int)"_s}, postgresLogin),
              u"CREATE TABLE"_s);
    {
        // The user's own client settings never reach KIV's readiness check.
        const test::ScopedEnvironmentVariable options("PGOPTIONS", u"-c no_such_setting=1"_s);
        test::awaitWithin(m_manager->restart(postgres), std::chrono::seconds(60));
    }
    ASSERT_EQ(m_manager->status(postgres.id).phase, ServiceStatus::Phase::running)
        << m_manager->status(postgres.id).message.toStdString();
    m_started.push_back(*m_manager->processID(postgres));
    EXPECT_EQ(answer(client(postgres), {u"-X"_s, u"-tAc"_s, u"SELECT count(*) FROM kept"_s}, postgresLogin),
              u"0"_s);

    // Stopped servers leave no empty socket folders behind in the shared temporary folder.
    for (const ServiceInstance &instance : {mariadb, postgres}) {
        SCOPED_TRACE(title(instance.kind).toStdString());
        test::awaitWithin(m_manager->stop(instance), std::chrono::seconds(60));
        EXPECT_FALSE(QFileInfo::exists(ServiceLaunch::socketDirectory(instance)));
    }
}

/// Whether `role` signs in to the instance over 127.0.0.1 with `password`.
bool signsIn(const QString &client, const ServiceInstance &instance, const QString &role,
             const QString &password)
{
    ProcessRunner::Request request{.executable = client,
                                   .arguments = {u"-X"_s, u"--no-password"_s, u"-tAc"_s, u"SELECT 1"_s},
                                   .environment = {{u"PGHOST"_s, u"127.0.0.1"_s},
                                                   {u"PGPORT"_s, QString::number(instance.port)},
                                                   {u"PGUSER"_s, role},
                                                   {u"PGDATABASE"_s, u"postgres"_s},
                                                   {u"PGPASSWORD"_s, password}},
                                   .timeout = 30,
                                   .outputLimit = 100'000};
    return syncWait(ProcessRunner::run(std::move(request), {})).exitCode == 0;
}

TEST_F(ServiceProcesses, AReservedPostgreSQLStartsWithTheCarriedAuthenticationRulesAndKeepsThem)
{
    if (test::isRoot()) {
        EXPECT_EQ(test::rerunCurrentTestAsNobody(), 0);
        return;
    }
    const ServiceInstance postgres = added(ServiceKind::postgresql, u"15"_s);
    const PostgresAuthPolicy policy{{u"host all \"app\" 127.0.0.1/32 scram-sha-256"_s}};
    const QString rules = m_manager->directory(postgres) + u"/data/pg_hba.conf"_s;

    // Only a destination held for a migration takes rules from outside, and a refusal prepares nothing.
    test::awaitWithin(m_manager->startProcess(postgres, false, policy), std::chrono::seconds(120));
    EXPECT_EQ(m_manager->lastError().value_or(QString()),
              u"Authentication policy can only be installed for a reserved PostgreSQL migration."_s);
    EXPECT_FALSE(QFile::exists(rules));

    m_manager->reserveMigrationInstance(postgres);
    test::awaitWithin(m_manager->startProcess(postgres, true, policy), std::chrono::seconds(120));
    ASSERT_EQ(m_manager->status(postgres.id).phase, ServiceStatus::Phase::running)
        << m_manager->status(postgres.id).message.toStdString();
    m_started.push_back(*m_manager->processID(postgres));
    EXPECT_EQ(contents(rules), policy.contents(postgres.managedUsername).toUtf8());
    EXPECT_EQ(QFile::permissions(rules) &
                  ~(QFile::ReadOwner | QFile::WriteOwner | QFile::ReadUser | QFile::WriteUser),
              QFile::Permissions());

    // Roles are the superuser's to make, over the private socket.
    EnvironmentMap login = PostgresRoles::superuserLogin(postgres);
    login[u"PGDATABASE"_s] = u"postgres"_s;
    answer(client(postgres),
           {u"-X"_s, u"-c"_s, u"CREATE ROLE app LOGIN PASSWORD 'app-secret'"_s, u"-c"_s,
            u"CREATE ROLE other LOGIN PASSWORD 'other-secret'"_s},
           login);
    const auto admitted = [&] {
        return std::pair{signsIn(client(postgres), postgres, u"app"_s, u"app-secret"_s),
                         signsIn(client(postgres), postgres, u"other"_s, u"other-secret"_s)};
    };
    EXPECT_EQ(admitted(), std::pair(true, false));

    // Once released, the instance starts as any other and the carried rules stay in force.
    m_manager->finishMigration(postgres);
    test::awaitWithin(m_manager->restart(postgres), std::chrono::seconds(60));
    ASSERT_EQ(m_manager->status(postgres.id).phase, ServiceStatus::Phase::running)
        << m_manager->status(postgres.id).message.toStdString();
    m_started.push_back(*m_manager->processID(postgres));
    EXPECT_EQ(contents(rules), policy.contents(postgres.managedUsername).toUtf8());
    EXPECT_EQ(admitted(), std::pair(true, false));
}

/// Debian's PostgreSQL client, which the engine package is built from: one that any account may run.
const QString systemPostgresClient = u"/usr/lib/postgresql/15/bin/psql"_s;

/// A client run by another local account: as root, by nobody; in the run as nobody, by nobody too,
/// which is then the account the server runs as. Loopback tells the server nothing of either.
ProcessResult fromAnotherAccount(const QString &program, const QStringList &arguments,
                                 const EnvironmentMap &environment)
{
    ProcessRunner::Request request{.executable = program,
                                   .arguments = arguments,
                                   .environment = environment,
                                   .timeout = 30,
                                   .outputLimit = 100'000};
    if (test::isRoot()) {
        request.executable = u"/usr/bin/setpriv"_s;
        request.arguments =
            QStringList{u"--reuid=65534"_s, u"--regid=65534"_s, u"--clear-groups"_s, u"--"_s, program} +
            arguments;
    }
    return syncWait(ProcessRunner::run(std::move(request), {}));
}

/// A statement sent to the instance over 127.0.0.1 by another account, as `role`, with no password.
ProcessResult loopbackStatement(const ServiceInstance &instance, const QString &database, const QString &sql,
                                const QString &role)
{
    return fromAnotherAccount(
        systemPostgresClient,
        {u"-X"_s, u"-q"_s, u"--no-password"_s, u"-tA"_s, u"-v"_s, u"ON_ERROR_STOP=1"_s, u"-c"_s, sql},
        {{u"PGHOST"_s, u"127.0.0.1"_s},
         {u"PGPORT"_s, QString::number(instance.port)},
         {u"PGUSER"_s, role},
         {u"PGDATABASE"_s, database},
         {u"PGPASSFILE"_s, u"/dev/null"_s}});
}

/// A folder the server's account may write in, for what a statement must not manage to make there.
struct OpenFolder
{
    OpenFolder() { ::chmod(QFile::encodeName(folder.path()).constData(), 0777); }
    QString path(const QString &name) const { return folder.filePath(name); }
    QTemporaryDir folder;
};

/// The ways a superuser reaches the server's account, each sent without a password over loopback:
/// every one must be refused and leave nothing in `open`.
void expectNoProgramOrFileThroughLoopback(const ServiceInstance &postgres, const OpenFolder &open)
{
    const QString program = open.path(u"program-ran"_s);
    const QString written = open.path(u"written"_s);
    const QString large = open.path(u"large-object"_s);
    struct Case
    {
        const char *label;
        QString sql;
    };
    const Case cases[] = {
        {"program to", u"COPY (SELECT 1) TO PROGRAM 'touch "_s + program + u"'"_s},
        {"program from", u"CREATE TEMP TABLE o (l text); COPY o FROM PROGRAM 'touch "_s + program + u"'"_s},
        {"server file", u"COPY (SELECT 'planted') TO '"_s + written + u"'"_s},
        {"large object", u"SELECT lo_export(lo_from_bytea(0, 'planted'), '"_s + large + u"')"_s},
        {"read a file", u"SELECT pg_read_file('/etc/passwd')"_s},
        {"become superuser", u"ALTER ROLE "_s + postgres.managedUsername + u" SUPERUSER"_s},
        {"take program rights", u"GRANT pg_execute_server_program TO "_s + postgres.managedUsername},
        {"server settings", u"ALTER SYSTEM SET archive_command = 'touch "_s + program + u"'"_s},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        const ProcessResult result =
            loopbackStatement(postgres, u"postgres"_s, c.sql, postgres.managedUsername);
        EXPECT_NE(result.exitCode, 0) << result.stdout.toStdString();
    }
    // The superuser is not reached over loopback without its password either.
    const ProcessResult asSuperuser = loopbackStatement(postgres, u"postgres"_s, u"SELECT 1"_s,
                                                        PostgresRoles::superuser(postgres.managedUsername));
    EXPECT_NE(asSuperuser.exitCode, 0);
    for (const QString &path : {program, written, large}) {
        EXPECT_FALSE(QFileInfo::exists(path)) << path.toStdString();
    }
}

TEST_F(ServiceProcesses, APostgreSQLLoopbackConnectionWithoutAPasswordRunsNoProgramButKeepsASitesQueries)
{
    const ServiceInstance postgres = added(ServiceKind::postgresql, u"15"_s);
    started(postgres);
    const OpenFolder open;
    expectNoProgramOrFileThroughLoopback(postgres, open);

    // What a site does with its database still works over the same connection.
    const QString role = postgres.managedUsername;
    const ProcessResult created = loopbackStatement(postgres, u"postgres"_s, u"CREATE DATABASE shop"_s, role);
    ASSERT_EQ(created.exitCode, 0) << created.stderr.toStdString();
    const ProcessResult used = loopbackStatement(
        postgres, u"shop"_s,
        u"CREATE TABLE items (id serial PRIMARY KEY, name text); INSERT INTO items (name) VALUES ('pen'); "
        u"SELECT name FROM items"_s,
        role);
    EXPECT_EQ(used.exitCode, 0) << used.stderr.toStdString();
    EXPECT_EQ(used.stdout.trimmed(), u"pen"_s);
    const ProcessResult dropped = loopbackStatement(postgres, u"postgres"_s, u"DROP DATABASE shop"_s, role);
    EXPECT_EQ(dropped.exitCode, 0) << dropped.stderr.toStdString();
    if (test::isRoot()) {
        EXPECT_EQ(test::rerunCurrentTestAsNobody(), 0);
    }
}

TEST_F(ServiceProcesses, APostgreSQLOfTheEarlierDesignKeepsItsDataAndLosesItsLoopbackSuperuserAtItsNextStart)
{
    const ServiceInstance postgres = added(ServiceKind::postgresql, u"15"_s);
    started(postgres);
    // The earlier design's data folder: the management role is the server's first role, a superuser,
    // owning what the sites made, and every role is trusted on loopback.
    const QString role = postgres.managedUsername;
    const QString admin = PostgresRoles::superuser(role);
    EnvironmentMap login = PostgresRoles::superuserLogin(postgres);
    login[u"PGDATABASE"_s] = u"postgres"_s;
    answer(client(postgres), {u"-X"_s, u"-v"_s, u"ON_ERROR_STOP=1"_s, u"-c"_s, u"CREATE DATABASE shop"_s},
           login);
    login[u"PGDATABASE"_s] = u"shop"_s;
    answer(
        client(postgres),
        {u"-X"_s, u"-v"_s, u"ON_ERROR_STOP=1"_s, u"-c"_s,
         u"CREATE TABLE items (id serial PRIMARY KEY, name text); INSERT INTO items (name) VALUES ('kept'); "
         u"CREATE VIEW names AS SELECT name FROM items; CREATE SCHEMA app; CREATE TABLE app.notes (n int); "
         u"CREATE TYPE mood AS ENUM ('calm'); CREATE FUNCTION item_count() RETURNS bigint LANGUAGE sql "
         u"AS 'SELECT count(*) FROM items'"_s},
        login);
    login[u"PGDATABASE"_s] = u"postgres"_s;
    answer(
        client(postgres),
        {u"-X"_s, u"-v"_s, u"ON_ERROR_STOP=1"_s, u"-c"_s,
         u"CREATE ROLE passing SUPERUSER NOLOGIN; SET SESSION AUTHORIZATION passing; REASSIGN OWNED BY "_s +
             role + u" TO "_s + admin + u"; DROP ROLE "_s + role + u"; ALTER ROLE "_s + admin +
             u" RENAME TO "_s + role +
             u"; RESET SESSION AUTHORIZATION; DROP ROLE passing; COMMENT ON ROLE "_s + role + u" IS NULL"_s},
        login);
    test::awaitWithin(m_manager->stop(postgres), std::chrono::seconds(60));
    const QString rules = m_manager->directory(postgres) + u"/data/pg_hba.conf"_s;
    {
        QFile file(rules);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        file.write("local all all trust\nhost all all 127.0.0.1/32 trust\nhost all all ::1/128 trust\n");
    }
    started(postgres);
    const ProcessResult before = loopbackStatement(
        postgres, u"postgres"_s, u"SELECT rolsuper FROM pg_roles WHERE rolname = current_user"_s, role);
    EXPECT_EQ(before.stdout.trimmed(), u"f"_s) << before.stderr.toStdString();
    EXPECT_FALSE(contents(rules).contains("host all all 127.0.0.1/32 trust"));

    const OpenFolder open;
    expectNoProgramOrFileThroughLoopback(postgres, open);
    const ProcessResult used =
        loopbackStatement(postgres, u"shop"_s,
                          u"INSERT INTO items (name) VALUES ('new'); INSERT INTO app.notes VALUES (1); "
                          u"ALTER TYPE mood ADD VALUE 'glad'; SELECT string_agg(name, ',' ORDER BY name) || "
                          u"' ' || item_count() "
                          u"FROM names"_s,
                          role);
    EXPECT_EQ(used.exitCode, 0) << used.stderr.toStdString();
    EXPECT_EQ(used.stdout.trimmed(), u"kept,new 2"_s);

    // The next start finds the hand-over done and changes nothing.
    test::awaitWithin(m_manager->restart(postgres), std::chrono::seconds(60));
    ASSERT_EQ(m_manager->status(postgres.id).phase, ServiceStatus::Phase::running)
        << m_manager->status(postgres.id).message.toStdString();
    m_started.push_back(*m_manager->processID(postgres));
    EXPECT_EQ(loopbackStatement(postgres, u"shop"_s, u"SELECT count(*) FROM items"_s, role).stdout.trimmed(),
              u"2"_s);
    if (test::isRoot()) {
        EXPECT_EQ(test::rerunCurrentTestAsNobody(), 0);
    }
}

/// A statement sent to a MariaDB instance over 127.0.0.1 by another account, as root with no password.
ProcessResult rootStatement(const ServiceInstance &instance, const QString &sql)
{
    return fromAnotherAccount(u"/usr/bin/mariadb"_s,
                              {u"--no-defaults"_s, u"--protocol=TCP"_s, u"--host=127.0.0.1"_s,
                               u"--port="_s + QString::number(instance.port), u"--user=root"_s,
                               u"--skip-password"_s, u"--batch"_s, u"--skip-column-names"_s,
                               u"--execute="_s + sql},
                              {{u"MYSQL_TEST_LOGIN_FILE"_s, u"/dev/null"_s}});
}

/// What root could do with every right, each sent without a password: refused, or (a file read)
/// answered with nothing, and nothing left in `open`.
void expectNoFileOrRightThroughLoopback(const ServiceInstance &mariadb, const OpenFolder &open)
{
    const QString written = open.path(u"written"_s);
    const QString log = open.path(u"log"_s);
    struct Case
    {
        const char *label;
        QString sql;
    };
    const Case cases[] = {
        {"outfile", u"SELECT 'planted' INTO OUTFILE '"_s + written + u"'"_s},
        {"dumpfile", u"SELECT 'planted' INTO DUMPFILE '"_s + written + u"'"_s},
        {"log file", u"SET GLOBAL general_log_file = '"_s + log + u"'"_s},
        {"plugin", u"INSTALL SONAME 'server_audit'"_s},
        {"accounts table", u"UPDATE mysql.global_priv SET priv = '{}' WHERE User = 'root'"_s},
        {"new account", u"CREATE USER 'other'@'%'"_s},
        {"all rights", u"GRANT ALL PRIVILEGES ON *.* TO 'root'@'127.0.0.1'"_s},
        {"shutdown", u"SHUTDOWN"_s},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        const ProcessResult result = rootStatement(mariadb, c.sql);
        EXPECT_NE(result.exitCode, 0) << result.stdout.toStdString();
    }
    const ProcessResult read = rootStatement(mariadb, u"SELECT LOAD_FILE('/etc/passwd') IS NULL"_s);
    EXPECT_EQ(read.stdout.trimmed(), u"1"_s) << read.stderr.toStdString();
    for (const QString &path : {written, log}) {
        EXPECT_FALSE(QFileInfo::exists(path)) << path.toStdString();
    }
}

/// A site's own work as root over loopback: a database, a table, a row written and read back.
void expectASitesQueries(const ServiceInstance &mariadb, const QString &database)
{
    const ProcessResult used = rootStatement(
        mariadb, u"CREATE DATABASE "_s + database + u"; CREATE TABLE "_s + database +
                     u".items (id int AUTO_INCREMENT PRIMARY KEY, name text); INSERT INTO "_s + database +
                     u".items (name) VALUES ('pen'); SELECT name FROM "_s + database + u".items"_s);
    EXPECT_EQ(used.exitCode, 0) << used.stderr.toStdString();
    EXPECT_EQ(used.stdout.trimmed(), u"pen"_s);
}

TEST_F(ServiceProcesses, AMariaDBRootWithoutAPasswordWritesNoFileButKeepsASitesQueries)
{
    const ServiceInstance mariadb = added(ServiceKind::mariaDB);
    started(mariadb);
    const OpenFolder open;
    expectNoFileOrRightThroughLoopback(mariadb, open);
    expectASitesQueries(mariadb, u"shop"_s);
    // The rights a passwordless session might have changed are set again at every start.
    test::awaitWithin(m_manager->restart(mariadb), std::chrono::seconds(60));
    ASSERT_EQ(m_manager->status(mariadb.id).phase, ServiceStatus::Phase::running)
        << m_manager->status(mariadb.id).message.toStdString();
    m_started.push_back(*m_manager->processID(mariadb));
    expectNoFileOrRightThroughLoopback(mariadb, open);
    if (test::isRoot()) {
        EXPECT_EQ(test::rerunCurrentTestAsNobody(), 0);
    }
}

TEST_F(ServiceProcesses, AMariaDBOfTheEarlierDesignKeepsItsDataAndLosesRootsFileRightsAtItsNextStart)
{
    const ServiceInstance mariadb = added(ServiceKind::mariaDB);
    started(mariadb);
    const DataRoot root(m_dataRoot.path());
    // The earlier design's data folder: root may do anything, and KIV has no account of its own.
    const QString management = ServiceDatabaseCredentials::readMySQL(mariadb, root).username;
    QStringList restoring = ServiceDatabaseCredentials::mysqlArguments(mariadb, root);
    restoring << u"--execute=GRANT ALL PRIVILEGES ON *.* TO 'root'@'localhost' WITH GRANT OPTION; "
                 u"GRANT ALL PRIVILEGES ON *.* TO 'root'@'127.0.0.1' WITH GRANT OPTION; "
                 u"REVOKE ALL PRIVILEGES ON `%`.* FROM 'root'@'localhost', 'root'@'127.0.0.1'; "
                 u"REVOKE ALL PRIVILEGES ON `mysql`.* FROM 'root'@'localhost', 'root'@'127.0.0.1'; "
                 u"DROP USER '"_s +
                     management + u"'@'localhost', '"_s + management + u"'@'127.0.0.1'"_s;
    answer(client(mariadb), restoring);
    for (const QString &name :
         {u"mysql-client.json"_s, u"mysql-client.cnf"_s, u".mysql-management-enabled"_s}) {
        ASSERT_TRUE(QFile::remove(m_manager->directory(mariadb) + u'/' + name));
    }
    expectASitesQueries(mariadb, u"kept"_s);
    const ProcessResult planted =
        rootStatement(mariadb, u"SELECT @@secure_file_priv IS NULL, COUNT(*) FROM mysql.global_priv"_s);
    ASSERT_EQ(planted.exitCode, 0) << planted.stderr.toStdString();

    test::awaitWithin(m_manager->restart(mariadb), std::chrono::seconds(60));
    ASSERT_EQ(m_manager->status(mariadb.id).phase, ServiceStatus::Phase::running)
        << m_manager->status(mariadb.id).message.toStdString();
    m_started.push_back(*m_manager->processID(mariadb));
    EXPECT_TRUE(ServiceDatabaseCredentials::hasManagedMySQL(mariadb, root));
    const OpenFolder open;
    expectNoFileOrRightThroughLoopback(mariadb, open);
    const ProcessResult kept =
        rootStatement(mariadb, u"INSERT INTO kept.items (name) VALUES ('ink'); "
                               u"SELECT GROUP_CONCAT(name ORDER BY id) FROM kept.items"_s);
    EXPECT_EQ(kept.stdout.trimmed(), u"pen,ink"_s) << kept.stderr.toStdString();
    if (test::isRoot()) {
        EXPECT_EQ(test::rerunCurrentTestAsNobody(), 0);
    }
}

/// The names in a running process's environment.
QStringList environmentNames(std::int32_t pid)
{
    QStringList names;
    for (const QByteArray &entry : contents(u"/proc/%1/environ"_s.arg(pid)).split('\0')) {
        if (!entry.isEmpty()) {
            names << QString::fromUtf8(entry.left(entry.indexOf('=')));
        }
    }
    names.sort();
    return names;
}

TEST_F(ServiceProcesses, AnEngineGetsOnlyItsOwnEnvironmentAndNoneOfKIVs)
{
    const test::ScopedEnvironmentVariable token("GH_TOKEN", u"planted-token"_s);
    const test::ScopedEnvironmentVariable session("DBUS_SESSION_BUS_ADDRESS", u"unix:path=/planted"_s);
    const ServiceInstance mariadb = added(ServiceKind::mariaDB);
    const ServiceInstance postgres = added(ServiceKind::postgresql, u"15"_s);
    const ServiceInstance redis = added(ServiceKind::redis);
    const QStringList base = {u"HOME"_s, u"LANG"_s, u"LC_ALL"_s, u"PATH"_s, u"TMPDIR"_s};
    const QStringList account = {u"LOGNAME"_s, u"SHELL"_s, u"USER"_s};
    for (const ServiceInstance &instance : {mariadb, postgres, redis}) {
        SCOPED_TRACE(title(instance.kind).toStdString());
        started(instance);
        const std::int32_t pid = *m_manager->processID(instance);
        if (instance.kind != ServiceKind::redis) {
            // Redis writes its process title over the memory the kernel shows as its environment.
            QStringList expected = base;
            if (test::isRoot()) {
                expected << account;
            }
            expected.sort();
            QStringList names = environmentNames(pid);
            names.removeAll(u"LD_LIBRARY_PATH"_s); // PostgreSQL's own libraries, where its package needs it
            EXPECT_EQ(names, expected);
        }
        EXPECT_FALSE(contents(u"/proc/%1/environ"_s.arg(pid)).contains("planted"));
    }
    if (test::isRoot()) {
        EXPECT_EQ(test::rerunCurrentTestAsNobody(), 0);
    }
}

TEST_F(ServiceProcesses, WithoutARuntimeFolderAFolderAnotherAccountMadeInTmpBlocksNoServer)
{
    if (!test::isRoot()) {
        GTEST_SKIP() << "only root makes a folder in another account's name";
    }
    const test::ScopedEnvironmentVariable runtime("XDG_RUNTIME_DIR", std::nullopt);
    const test::ScopedEnvironmentVariable temporary("TMPDIR", std::nullopt);
    const ServiceInstance postgres = added(ServiceKind::postgresql, u"15"_s);
    // The name the socket folder would have in the shared folder, made first by nobody.
    const QString squatted =
        u"/tmp/"_s + postgres.managedUsername + u'-' + StoredJson::uuid(postgres.id).left(8);
    const QByteArray encoded = QFile::encodeName(squatted);
    ASSERT_EQ(::mkdir(encoded.constData(), 0700), 0) << squatted.toStdString();
    const auto removing = qScopeGuard([&] { ::rmdir(encoded.constData()); });
    ASSERT_EQ(::chown(encoded.constData(), 65534, 65534), 0);

    started(postgres);
    EnvironmentMap login = PostgresRoles::superuserLogin(postgres);
    login[u"PGDATABASE"_s] = u"postgres"_s;
    EXPECT_EQ(answer(client(postgres), {u"-X"_s, u"-tAc"_s, u"SELECT 1"_s}, login), u"1"_s);
}

TEST_F(ServiceProcesses, MemcachedAnswersVersion)
{
    if (test::isRoot()) {
        EXPECT_EQ(test::rerunCurrentTestAsNobody(), 0);
        return;
    }
    const ServiceInstance memcached = added(ServiceKind::memcached);
    started(memcached);
    QTcpSocket socket;
    socket.connectToHost(u"127.0.0.1"_s, static_cast<quint16>(memcached.port));
    ASSERT_TRUE(socket.waitForConnected(5'000));
    socket.write("version\r\n");
    // The answer may come in pieces: wait for its whole first line.
    ASSERT_TRUE(test::waitUntil([&socket] {
        socket.waitForReadyRead(10);
        return socket.canReadLine();
    }));
    EXPECT_TRUE(socket.readLine().startsWith("VERSION " + Fixture::memcached().package.version.toUtf8()));
}

// An instance that an earlier KIV ran as root keeps a data folder of root's: at its next start the
// folder becomes the account's, and the server finds every key it saved.
TEST_F(ServiceProcesses, AsRootAnInstanceThatRanAsRootMovesToTheAccountWithItsData)
{
    if (!test::isRoot()) {
        GTEST_SKIP() << "only root hands its servers to the account";
    }
    const std::optional<ServiceAccount::Identity> account = ServiceAccount::find(ServiceAccount::name);
    ASSERT_TRUE(account) << "scripts/install-deps.sh creates the account";
    const ServiceInstance redis = added(ServiceKind::redis);
    started(redis);
    const QStringList address = {u"-h"_s, u"127.0.0.1"_s, u"-p"_s, QString::number(redis.port)};
    EXPECT_EQ(answer(client(redis), address + QStringList{u"set"_s, u"kept"_s, u"across the move"_s}),
              u"OK"_s);
    EXPECT_EQ(answer(client(redis), address + QStringList{u"save"_s}), u"OK"_s);
    test::awaitWithin(m_manager->stop(redis));
    const QString data = m_manager->directory(redis) + u"/data"_s;
    ASSERT_TRUE(QFile::exists(data + u"/dump.rdb"_s));
    EXPECT_EQ(giveToRoot(data), (std::set<uid_t>{account->uid}));

    started(redis);
    EXPECT_EQ(processUsers(*m_manager->processID(redis)), (std::pair{account->uid, account->uid}));
    EXPECT_EQ(answer(client(redis), address + QStringList{u"get"_s, u"kept"_s}), u"across the move"_s);
    EXPECT_TRUE(ownsEverything(data, account->uid));
    EXPECT_EQ(ownerOf(m_manager->directory(redis)), 0u);
}

TEST_F(ServiceProcesses, EnginesWithoutADebianPackageStartOnTheirPortsAndStopCleanly)
{
    // Stand-ins take each engine's command line and answer its readiness check: the HTTP health
    // answer for Meilisearch and Typesense, the client's SELECT 1 for MySQL, whose data the
    // initialiser makes first. The object stores and search engines refuse to run without their secret.
    const ServiceKind kinds[] = {ServiceKind::mysql,       ServiceKind::mongodb,   ServiceKind::valkey,
                                 ServiceKind::meilisearch, ServiceKind::typesense, ServiceKind::mailpit,
                                 ServiceKind::minio,       ServiceKind::rustfs};
    std::vector<const Fixture::EnginePackage *> engines;
    for (const ServiceKind kind : kinds) {
        const Fixture::EnginePackage &engine = Fixture::standIn(kind);
        engines.push_back(&engine);
    }
    serve(engines);
    for (const ServiceKind kind : kinds) {
        SCOPED_TRACE(title(kind).toStdString());
        const ServiceInstance instance =
            test::awaitWithin(m_manager->add(kind, QString(), freePort(kind), u"Default"_s, false));
        started(instance);
        EXPECT_EQ(QFile::exists(m_manager->directory(instance) + u"/data/mysql"_s),
                  kind == ServiceKind::mysql);
        for (const int port : instance.ports()) {
            EXPECT_TRUE(ServiceManager::portIsOpen(port)) << port;
        }
        EXPECT_TRUE(m_manager->logs(instance).contains(
            u"stand-in listening on %1 port(s)"_s.arg(instance.ports().size())));
        const std::int32_t pid = *m_manager->processID(instance);
        // As root, none runs as root.
        const std::optional<ServiceAccount::Identity> account = ServiceAccount::find(ServiceAccount::name);
        const uid_t user = test::isRoot() && account ? account->uid : ::getuid();
        EXPECT_EQ(processUsers(pid), (std::pair{user, user}));
        test::awaitWithin(m_manager->stop(instance));
        EXPECT_EQ(m_manager->status(instance.id), ServiceStatus::stopped());
        EXPECT_TRUE(isGone(pid));
        for (const int port : instance.ports()) {
            EXPECT_FALSE(ServiceManager::portIsOpen(port)) << port;
        }
    }
}

TEST_F(ServiceProcesses, ABusyPortFailsTheStartAndLeavesTheOtherProgramAlone)
{
    const ServiceInstance redis = added(ServiceKind::redis);
    QTcpServer other;
    ASSERT_TRUE(other.listen(QHostAddress::LocalHost, static_cast<quint16>(redis.port)));

    test::awaitWithin(m_manager->start(redis));
    const QString message =
        u"Port %1 is already in use. KIV left the existing process untouched."_s.arg(redis.port);
    EXPECT_EQ(m_manager->status(redis.id), ServiceStatus::failed(message));
    EXPECT_EQ(m_manager->lastError(), message);
    EXPECT_FALSE(m_manager->processID(redis));
    EXPECT_TRUE(other.isListening());
}

// The steps of a start before its data is read leave the lock table to the look right before the
// launch. A lock inside the data folder by another account's program that is no database server is
// seen only there (root passes over such a program's descriptors): the start still ends refused,
// with the program named, before anything is launched.
TEST_F(ServiceProcesses, AnotherAccountsLockInsideTheDataFolderFailsTheStartBeforeTheLaunch)
{
    if (!test::isRoot()) {
        GTEST_SKIP() << "only root passes over another account's descriptors";
    }
    const ServiceInstance redis = added(ServiceKind::redis);
    const QString data = m_manager->directory(redis) + u"/data"_s;
    ASSERT_TRUE(QDir().mkpath(data));
    const QByteArray file = QFile::encodeName(data + u"/held"_s);
    QFile(data + u"/held"_s).open(QIODevice::WriteOnly);
    const pid_t holder = ::fork();
    ASSERT_GE(holder, 0);
    if (holder == 0) {
        const int descriptor = ::open(file.constData(), O_RDONLY | O_CLOEXEC);
        if (::setresgid(65534, 65534, 65534) != 0 || ::setresuid(65534, 65534, 65534) != 0) {
            ::_exit(1);
        }
        ::flock(descriptor, LOCK_EX);
        ::pause();
        ::_exit(0);
    }
    const bool locked = test::waitUntil([&] {
        QFile locks(u"/proc/locks"_s);
        return locks.open(QIODevice::ReadOnly) &&
               locks.readAll().contains(" " + QByteArray::number(holder) + " ");
    });
    EXPECT_TRUE(locked);

    test::awaitWithin(m_manager->start(redis));
    const QString message =
        u"Another process (PID %1) is using this service’s data directory, possibly on a different port. "
        u"KIV left that process and its data untouched. Stop it in the app that started it, then try "
        u"again."_s.arg(holder);
    EXPECT_EQ(m_manager->status(redis.id), ServiceStatus::failed(message));
    EXPECT_FALSE(m_manager->processID(redis));
    EXPECT_FALSE(ServiceManager::portIsOpen(redis.port));
    ::kill(holder, SIGKILL);
    ::waitpid(holder, nullptr, 0);
}

TEST_F(ServiceProcesses, AKilledServerIsMarkedFailedAndAReplacedOneIsNotTouchedByTheOldExit)
{
    const ServiceInstance redis = added(ServiceKind::redis);
    started(redis);
    ::kill(*m_manager->processID(redis), SIGKILL);
    ASSERT_TRUE(
        test::waitUntil([&] { return m_manager->status(redis.id).phase == ServiceStatus::Phase::failed; }));
    EXPECT_EQ(m_manager->status(redis.id).message,
              u"Redis exited with status 9. Open its log for details."_s);

    // A restart while the old server still shuts down: the old server's exit is not the new one's.
    started(redis);
    const std::int32_t first = *m_manager->processID(redis);
    test::awaitWithin(m_manager->restart(redis));
    ASSERT_EQ(m_manager->status(redis.id).phase, ServiceStatus::Phase::running);
    m_started.push_back(*m_manager->processID(redis));
    EXPECT_NE(*m_manager->processID(redis), first);
    EXPECT_TRUE(isGone(first));
    EXPECT_EQ(m_manager->status(redis.id).phase, ServiceStatus::Phase::running);
}

TEST_F(ServiceProcesses, RemovingARunningInstanceStopsItsServerFirst)
{
    const ServiceInstance kept = added(ServiceKind::redis);
    const ServiceInstance deleted = added(ServiceKind::redis);
    started(kept);
    started(deleted);
    const std::int32_t keptServer = *m_manager->processID(kept);
    const std::int32_t deletedServer = *m_manager->processID(deleted);

    test::awaitWithin(m_manager->remove(kept, false));
    EXPECT_TRUE(isGone(keptServer));
    EXPECT_FALSE(ServiceManager::portIsOpen(kept.port));
    EXPECT_FALSE(m_manager->statuses().contains(kept.id));
    EXPECT_TRUE(QFile::exists(m_manager->directory(kept) + u"/data"_s));

    test::awaitWithin(m_manager->remove(deleted, true));
    EXPECT_TRUE(isGone(deletedServer));
    EXPECT_FALSE(ServiceManager::portIsOpen(deleted.port));
    EXPECT_FALSE(QFile::exists(m_manager->directory(deleted)));
    EXPECT_TRUE(m_manager->instances().empty());
    EXPECT_EQ(contents(m_manager->root().servicesRegistry()), "[]\n");
}

TEST_F(ServiceProcesses, ARunningDatabaseMovesToAnotherPortAndBackToItsOwnWhenTheSwitchFails)
{
    if (test::isRoot()) {
        EXPECT_EQ(test::rerunCurrentTestAsNobody(), 0);
        return;
    }
    const ServiceInstance mariadb = added(ServiceKind::mariaDB);
    started(mariadb);
    const auto query = [&](const ServiceInstance &instance, const QString &sql) {
        QStringList arguments =
            ServiceDatabaseCredentials::mysqlArguments(instance, DataRoot(m_dataRoot.path()));
        arguments << u"--batch"_s << u"--skip-column-names"_s << u"--execute="_s + sql;
        return answer(client(instance), arguments);
    };
    query(mariadb, u"CREATE DATABASE kept"_s);
    const auto serverAfterSwitch = [&](const ServiceInstance &instance) {
        EXPECT_TRUE(m_manager->status(instance.id).isRunning())
            << m_manager->status(instance.id).message.toStdString();
        EXPECT_FALSE(m_manager->isMaintaining(instance));
        EXPECT_EQ(m_manager->instances(), std::vector<ServiceInstance>{instance});
        if (const auto pid = m_manager->processID(instance)) {
            m_started.push_back(*pid);
        }
    };

    const int next = test::freeLoopbackPort();
    const ServiceInstance moved =
        test::awaitWithin(m_manager->moveToPort(mariadb, next), std::chrono::seconds(120));
    EXPECT_EQ(moved.port, next);
    serverAfterSwitch(moved);
    EXPECT_FALSE(ServiceManager::portIsOpen(mariadb.port));
    EXPECT_EQ(query(moved, u"SHOW DATABASES LIKE 'kept'"_s), u"kept"_s);
    EXPECT_TRUE(m_manager->environmentSnippet(moved).contains(u"DB_PORT="_s + QString::number(next)));

    // Another program takes the port just as the server is about to start on it.
    const int taken = test::freeLoopbackPort();
    QTcpServer other;
    QObject watcher;
    QObject::connect(m_manager.get(), &ServiceManager::changed, &watcher, [&] {
        const bool startingThere = m_manager->status(moved.id).phase == ServiceStatus::Phase::starting &&
                                   m_manager->instances().front().port == taken;
        if (startingThere && !other.isListening()) {
            other.listen(QHostAddress::LocalHost, static_cast<quint16>(taken));
        }
    });
    EXPECT_EQ(test::awaitOutcome(m_manager->moveToPort(moved, taken), std::chrono::seconds(120)),
              u"Port %1 is already in use. KIV left the existing process untouched. KIV restored port %2."_s
                  .arg(taken)
                  .arg(next));
    ASSERT_TRUE(other.isListening());
    serverAfterSwitch(moved);
    EXPECT_EQ(query(moved, u"SELECT 1"_s), u"1"_s);
    other.close();

    // A server that cannot start on either port: the old port is saved, and the message says so.
    test::writeFile(m_manager->configurationPath(moved), "[mysqld]\nkiv_unknown_setting = 1\n");
    EXPECT_EQ(
        test::awaitOutcome(m_manager->moveToPort(moved, test::freeLoopbackPort()), std::chrono::seconds(120)),
        u"The port switch failed. The original port setting was restored, but the service could not restart. "
        "Open its log in Services."_s);
    EXPECT_EQ(m_manager->instances(), std::vector<ServiceInstance>{moved});
    EXPECT_FALSE(m_manager->isMaintaining(moved));
    EXPECT_EQ(m_manager->status(moved.id).phase, ServiceStatus::Phase::failed);
}

TEST_F(ServiceProcesses, AStopDuringTheStartEndsItStoppedWithoutAMessage)
{
    if (test::isRoot()) {
        EXPECT_EQ(test::rerunCurrentTestAsNobody(), 0);
        return;
    }
    const ServiceInstance mariadb = added(ServiceKind::mariaDB);
    bool startEnded = false;
    QCoro::Task<> starting = [](ServiceManager *manager, ServiceInstance instance,
                                bool *ended) -> QCoro::Task<> {
        co_await manager->start(instance);
        *ended = true;
    }(m_manager.get(), mariadb, &startEnded);
    // The first start initialises the data: stop while the server or its initialiser runs.
    ASSERT_TRUE(test::waitUntil([&] { return m_manager->isStarting(mariadb); }));
    test::awaitWithin(m_manager->stop(mariadb));
    ASSERT_TRUE(test::waitUntil([&] { return startEnded; }, std::chrono::seconds(30)));
    EXPECT_EQ(m_manager->status(mariadb.id), ServiceStatus::stopped());
    EXPECT_EQ(m_manager->lastError(), std::nullopt);
    EXPECT_FALSE(m_manager->processID(mariadb));
    EXPECT_TRUE(OwnedCommandChildren::snapshot(::getpid()).empty());
}

TEST_F(ServiceProcesses, AutomaticStartStartsExactlyTheMarkedInstancesInRegistryOrder)
{
    const ServiceInstance first = added(ServiceKind::redis, u"Default"_s, true);
    const ServiceInstance unmarked = added(ServiceKind::redis);
    const ServiceInstance second = added(ServiceKind::redis, u"Default"_s, true);
    std::vector<QUuid> order;
    QObject watcher;
    QObject::connect(m_manager.get(), &ServiceManager::changed, &watcher, [&] {
        for (const ServiceInstance &instance : {first, unmarked, second}) {
            const bool starting = m_manager->isStarting(instance);
            if (starting && std::find(order.begin(), order.end(), instance.id) == order.end()) {
                order.push_back(instance.id);
            }
        }
        // One at a time: never two starts at once.
        EXPECT_FALSE(m_manager->isStarting(first) && m_manager->isStarting(second));
    });
    test::awaitWithin(m_manager->startAutomatically(), std::chrono::seconds(60));
    EXPECT_EQ(order, (std::vector<QUuid>{first.id, second.id}));
    EXPECT_TRUE(m_manager->status(first.id).isRunning());
    EXPECT_TRUE(m_manager->status(second.id).isRunning());
    EXPECT_EQ(m_manager->status(unmarked.id), ServiceStatus::stopped());
    m_started = {*m_manager->processID(first), *m_manager->processID(second)};
}

TEST_F(ServiceProcesses, MovesToANewerPackageAndFallsBackWhenTheNextOneDoesNotStart)
{
    const Fixture::EnginePackage &current = Fixture::postgreSQL();
    const QString major = current.package.compatibilityLine;
    const Fixture::EnginePackage newer =
        Fixture::renamed(current, u"postgresql-"_s + major + u".98-test"_s, major + u".98"_s);
    const Fixture::EnginePackage broken =
        Fixture::postgreSQLWithServer(major + u".99"_s, u"/usr/lib/postgresql/15/bin/pg_ctl"_s);
    if (test::isRoot()) {
        EXPECT_EQ(test::rerunCurrentTestAsNobody(), 0);
        return;
    }
    const ServiceInstance postgres = added(ServiceKind::postgresql, major);
    started(postgres);
    // A native function is the superuser's to make: over the private socket.
    EnvironmentMap login = PostgresRoles::superuserLogin(postgres);
    login[u"PGDATABASE"_s] = u"postgres"_s;
    const auto query = [&](const QString &sql) {
        return answer(client(postgres), {u"-X"_s, u"-tAc"_s, sql}, login);
    };
    query(u"CREATE TABLE kept AS SELECT 42 AS n"_s);

    serve({&current, &newer});
    test::awaitWithin(m_manager->checkForRuntimeUpdates(true));
    ASSERT_EQ(m_manager->runtimeUpdates().at(postgres.id).packageID, newer.package.id)
        << m_manager->runtimeUpdateCheckError().value_or(QString()).toStdString();
    const ServiceRuntimeUpdateResult updated =
        test::awaitWithin(m_manager->updateRuntime(postgres, newer.package.id), std::chrono::seconds(120));
    EXPECT_EQ(updated.outcome, ServiceRuntimeUpdateResult::Outcome::updated)
        << updated.message.value_or(QString()).toStdString();
    ASSERT_TRUE(m_manager->status(postgres.id).isRunning());
    m_started.push_back(*m_manager->processID(postgres));
    EXPECT_EQ(m_manager->signedRuntime(postgres)->package.id, newer.package.id);
    EXPECT_EQ(query(u"SELECT n FROM kept"_s), u"42"_s);
    EXPECT_FALSE(m_manager->runtimeUpdates().contains(postgres.id));

    serve({&current, &newer, &broken});
    const ServiceRuntimeUpdateResult failed =
        test::awaitWithin(m_manager->updateRuntime(postgres, broken.package.id), std::chrono::seconds(120));
    EXPECT_EQ(failed.outcome, ServiceRuntimeUpdateResult::Outcome::failed);
    EXPECT_EQ(failed.installedVersion, newer.package.version);
    EXPECT_TRUE(failed.message.value_or(QString()).startsWith(
        u"Runtime upgrade did not finish. PostgreSQL could not start."_s))
        << failed.message.value_or(QString()).toStdString();
    // Relaunched on the previous runtime with the original data.
    ASSERT_TRUE(m_manager->status(postgres.id).isRunning())
        << m_manager->status(postgres.id).message.toStdString();
    m_started.push_back(*m_manager->processID(postgres));
    EXPECT_EQ(m_manager->signedRuntime(postgres)->package.id, newer.package.id);
    EXPECT_EQ(query(u"SELECT n FROM kept"_s), u"42"_s);
    EXPECT_EQ(m_manager->runtimeMigrations().at(postgres.id).phase,
              ServiceRuntimeMigrationState::Phase::failedUsingExisting);
    EXPECT_TRUE(QFile::exists(m_manager->directory(postgres) + u"/runtime-migration-failure.json"_s));

    // A function whose library the next server lacks: the upgrade is refused before it commits.
    query(u"CREATE FUNCTION gone() RETURNS int AS '$libdir/plpgsql', 'plpgsql_call_handler' LANGUAGE C"_s);
    query(u"UPDATE pg_proc SET probin = '$libdir/kiv_gone' WHERE proname = 'gone'"_s);
    const Fixture::EnginePackage later =
        Fixture::renamed(current, u"postgresql-"_s + major + u".100-test"_s, major + u".100"_s);
    serve({&current, &newer, &broken, &later});
    const ServiceRuntimeUpdateResult refused =
        test::awaitWithin(m_manager->updateRuntime(postgres, later.package.id), std::chrono::seconds(120));
    EXPECT_EQ(refused.outcome, ServiceRuntimeUpdateResult::Outcome::failed);
    // The server's own words about the library it could not load.
    EXPECT_TRUE(refused.message.value_or(QString()).contains(u"$libdir/kiv_gone"_s))
        << refused.message.value_or(QString()).toStdString();
    ASSERT_TRUE(m_manager->status(postgres.id).isRunning())
        << m_manager->status(postgres.id).message.toStdString();
    m_started.push_back(*m_manager->processID(postgres));
    EXPECT_EQ(m_manager->signedRuntime(postgres)->package.id, newer.package.id);
    EXPECT_EQ(query(u"SELECT n FROM kept"_s), u"42"_s);
}

TEST_F(ServiceProcesses, ARuntimeInstalledElsewhereIsPinnedKeptAfterAFailedUpgradeAndUpgradedOnRetry)
{
    // Data from a Redis that KIV did not install, and no runtime records at all.
    const ServiceInstance redis = m_manager->create(ServiceKind::redis, u"Old"_s, test::freeLoopbackPort(),
                                                    u"Default"_s, false, u"kiv"_s);
    const QString folder = m_manager->directory(redis);
    QFile::remove(folder + u"/runtime.json"_s);
    QFile::remove(folder + u"/runtime-policy.json"_s);
    test::writeFile(folder + u"/data/notes.txt"_s, "kept");
    const QString legacy = m_manager->root().bin() + u"/redis-server"_s;
    ASSERT_TRUE(QDir().mkpath(m_manager->root().bin()));
    // Laid out as Debian does: redis-server is a link to redis-check-rdb, and the server picks
    // its mode from the name it is started under, so it must be run through the link's name.
    const QString program = m_manager->root().file(u"elsewhere/redis-check-rdb"_s);
    ASSERT_TRUE(QDir().mkpath(QFileInfo(program).path()));
    ASSERT_TRUE(QFile::copy(u"/usr/bin/redis-check-rdb"_s, program));
    ASSERT_TRUE(QFile::link(program, legacy));

    // No compatible package anywhere: the upgrade fails and the pinned program runs the data.
    serve({&Fixture::memcached()});
    started(redis);
    const QByteArray binding = contents(folder + u"/runtime.json"_s);
    EXPECT_TRUE(binding.contains("legacySHA256")) << binding.constData();
    EXPECT_FALSE(binding.contains("packageID")) << binding.constData();
    ASSERT_TRUE(m_manager->runtimeMigrations().contains(redis.id));
    const ServiceRuntimeMigrationState failed = m_manager->runtimeMigrations().at(redis.id);
    EXPECT_EQ(failed.phase, ServiceRuntimeMigrationState::Phase::failedUsingExisting);
    EXPECT_TRUE(failed.text.startsWith(u"Runtime upgrade did not finish. "_s)) << failed.text.toStdString();
    EXPECT_TRUE(QFile::exists(folder + u"/runtime-migration-failure.json"_s));
    test::awaitWithin(m_manager->stop(redis));

    // A package is offered now, but a failed upgrade waits for the user's retry.
    serve({&Fixture::redis()});
    started(redis);
    EXPECT_FALSE(m_manager->signedRuntime(redis).has_value());
    EXPECT_EQ(m_manager->runtimeMigrations().at(redis.id), failed);
    test::awaitWithin(m_manager->stop(redis));

    test::awaitWithin(m_manager->retryRuntimeMigration(redis), std::chrono::seconds(120));
    ASSERT_TRUE(m_manager->status(redis.id).isRunning()) << m_manager->status(redis.id).message.toStdString();
    m_started.push_back(*m_manager->processID(redis));
    EXPECT_EQ(m_manager->runtimeMigrations().at(redis.id), ServiceRuntimeMigrationState::complete());
    ASSERT_TRUE(m_manager->signedRuntime(redis).has_value());
    EXPECT_EQ(m_manager->signedRuntime(redis)->package.id, Fixture::redis().package.id);
    EXPECT_FALSE(QFile::exists(folder + u"/runtime-migration-failure.json"_s));
    EXPECT_EQ(contents(folder + u"/data/notes.txt"_s), "kept");
    const QStringList ping = {u"-h"_s, u"127.0.0.1"_s, u"-p"_s, QString::number(redis.port), u"ping"_s};
    EXPECT_EQ(answer(client(redis), ping), u"PONG"_s);
}

} // namespace
} // namespace kiv
