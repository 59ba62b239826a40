// Stopped installations imported through their own engines, for real: Debian's PostgreSQL 15 and
// MariaDB.

#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <set>

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QTcpServer>
#include <QTemporaryDir>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "RealDatabaseServers.h"
#include "core/externaldb/connections/DatabaseServerRelease.h"
#include "core/externaldb/copy/ExternalDatabaseImportSource.h"
#include "core/externaldb/copy/ExternalDatabaseRecoveryRecord.h"
#include "core/externaldb/copy/ExternalDatabaseRecoveryServer.h"
#include "core/foundation/CanonicalPath.h"
#include "core/foundation/KIVError.h"
#include "core/foundation/OwnedCommandChildren.h"
#include "core/foundation/SyncWait.h"
#include "core/services/processes/ServiceAccount.h"
#include "core/services/processes/ServiceAccountAccess.h"
#include "support/EventWait.h"
#include "support/TestEnvironment.h"
#include "support/Unprivileged.h"

namespace kiv {
namespace {

using namespace Qt::StringLiterals;

const QString importPostgresPrograms = u"/usr/lib/postgresql/15/bin/"_s;

/// `program` with `arguments` as the service account when the test runs as root: PostgreSQL
/// refuses root, so a root user's other tool ran it as an account of its own.
std::pair<QString, QStringList> asPostgresOwner(const QString &program, const QStringList &arguments)
{
    const std::optional<ServiceAccount::Identity> account = ServiceAccount::find(ServiceAccount::name);
    if (!test::isRoot() || !account) {
        return {program, arguments};
    }
    ServiceAccount::Command command = ServiceAccount::runAs(*account, {program, arguments, {}});
    return {command.executable, command.arguments};
}

bool run(const QString &program, const QStringList &arguments)
{
    QProcess process;
    process.setProcessChannelMode(QProcess::MergedChannels);
    process.start(program, arguments);
    if (!process.waitForFinished(120'000) || process.exitStatus() != QProcess::NormalExit ||
        process.exitCode() != 0) {
        ADD_FAILURE() << program.toStdString() << ": " << process.readAll().toStdString();
        return false;
    }
    return true;
}

QByteArray importFileBytes(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

mode_t modeOf(const QString &path)
{
    struct stat status = {};
    return ::stat(QFile::encodeName(path).constData(), &status) == 0 ? status.st_mode & 07777 : 0;
}

qsizetype socketFolders()
{
    return QDir(QDir::tempPath()).entryList({u"kiv-import-*"_s}, QDir::Dirs).size();
}

/// The names and contents of every file below `folder`: what an import must never change.
QByteArray checksum(const QString &folder)
{
    QStringList paths;
    QDirIterator entries(folder, QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                         QDirIterator::Subdirectories);
    while (entries.hasNext()) {
        paths << entries.next();
    }
    paths.sort();
    QCryptographicHash hash(QCryptographicHash::Sha256);
    for (const QString &path : paths) {
        hash.addData(path.toUtf8());
        QFile file(path);
        if (file.open(QIODevice::ReadOnly)) {
            hash.addData(&file);
        }
    }
    return hash.result().toHex();
}

/// A cluster made by initdb with a database "shop" of three rows, then stopped: the installation
/// of another tool whose server no longer runs.
class StoppedPostgres
{
public:
    StoppedPostgres()
    {
        data = m_folder.filePath(u"Library/Old Tool/data"_s);
        sockets = m_folder.filePath(u"run"_s);
        QDir().mkpath(data);
        QDir().mkpath(sockets);
        if (const std::optional<ServiceAccount::Identity> account =
                ServiceAccount::find(ServiceAccount::name);
            test::isRoot() && account) {
            ServiceAccountAccess::handOver(m_folder.path(), *account);
            ServiceAccountAccess::allowPassage(m_folder.path(), *account);
        }
        port = test::freeLoopbackPort();
        const auto [initdb, arguments] =
            asPostgresOwner(importPostgresPrograms + u"initdb"_s,
                            {u"-D"_s, data, u"-U"_s, u"postgres"_s, u"--auth-local=trust"_s, u"--no-locale"_s,
                             u"-E"_s, u"UTF8"_s});
        ready = run(initdb, arguments) && fill();
    }

    ExternalDatabaseConnection connection() const
    {
        return ExternalDatabaseConnection::make(
            QUuid::createUuid(), u"Old Tool PostgreSQL"_s, ServiceKind::postgresql, u"127.0.0.1"_s, port,
            sockets, u"postgres"_s, u"postgres"_s, u"Old Tool"_s, std::nullopt,
            ExternalDatabaseRecoverySource{data, importPostgresPrograms + u"postgres"_s, std::nullopt});
    }

    QString data;
    QString sockets;
    int port = 0;
    bool ready = false;

private:
    bool fill()
    {
        QProcess server;
        server.setProcessChannelMode(QProcess::MergedChannels);
        const auto [postgres, arguments] = asPostgresOwner(
            importPostgresPrograms + u"postgres"_s, {u"-D"_s, data, u"-p"_s, QString::number(port), u"-k"_s,
                                                     sockets, u"-c"_s, u"listen_addresses="_s});
        server.start(postgres, arguments);
        const QString socketFolder = sockets;
        const int serverPort = port;
        const auto accepting = [socketFolder, serverPort] {
            QProcess probe;
            probe.start(importPostgresPrograms + u"pg_isready"_s,
                        {u"-h"_s, socketFolder, u"-p"_s, QString::number(serverPort)});
            return probe.waitForFinished(10'000) && probe.exitCode() == 0;
        };
        const QStringList psql{u"-h"_s, sockets,       u"-p"_s, QString::number(port),
                               u"-U"_s, u"postgres"_s, u"-v"_s, u"ON_ERROR_STOP=1"_s};
        const bool filled =
            server.waitForStarted(10'000) && test::waitUntil(accepting, std::chrono::seconds(60)) &&
            run(importPostgresPrograms + u"psql"_s,
                psql + QStringList{u"-d"_s, u"postgres"_s, u"-c"_s, u"CREATE DATABASE shop"_s}) &&
            run(importPostgresPrograms + u"psql"_s,
                psql +
                    QStringList{
                        u"-d"_s, u"shop"_s, u"-c"_s,
                        u"CREATE TABLE items (name text); INSERT INTO items VALUES ('a'), ('b'), ('c')"_s});
        server.terminate(); // SIGTERM: a smart shutdown that leaves a clean data folder
        server.waitForFinished(30'000);
        return filled && server.exitStatus() == QProcess::NormalExit;
    }

    QTemporaryDir m_folder;
};

/// A MariaDB data folder made by mariadb-install-db with a database "shop" of three rows, then
/// stopped. The installation's folder of programs holds its server and its client side by side.
class StoppedMariaDB
{
public:
    StoppedMariaDB()
    {
        data = m_folder.filePath(u"Library/Old Tool/mariadb"_s);
        programs = m_folder.filePath(u"bin"_s);
        QDir().mkpath(programs);
        QFile::link(u"/usr/sbin/mariadbd"_s, programs + u"/mariadbd"_s);
        QFile::link(u"/usr/bin/mariadb"_s, programs + u"/mariadb"_s);
        port = test::freeLoopbackPort();
        ready = run(u"/usr/bin/mariadb-install-db"_s,
                    {u"--no-defaults"_s, u"--datadir="_s + data,
                     u"--auth-root-authentication-method=normal"_s, u"--skip-test-db"_s,
                     // Its own temporary folder: a starting server removes every temporary table
                     // file of the folder it is given, another test's server's too.
                     u"--tmpdir="_s + m_folder.path()}) &&
                fill();
    }

    ExternalDatabaseConnection connection() const
    {
        return ExternalDatabaseConnection::make(
            QUuid::createUuid(), u"Old Tool MariaDB"_s, ServiceKind::mariaDB, u"127.0.0.1"_s, port,
            std::nullopt, u"root"_s, QString(), u"Old Tool"_s, std::nullopt,
            ExternalDatabaseRecoverySource{data, programs + u"/mariadbd"_s, std::nullopt});
    }

    QString data;
    QString programs;
    int port = 0;
    bool ready = false;

private:
    /// The installation of a user who runs their other tool as root, as this test's own does.
    static QStringList asRoot() { return test::isRoot() ? QStringList{u"--user=root"_s} : QStringList(); }

    bool fill()
    {
        const QString socket = m_folder.filePath(u"mysqld.sock"_s);
        QProcess server;
        server.setProcessChannelMode(QProcess::MergedChannels);
        server.start(u"/usr/sbin/mariadbd"_s,
                     QStringList{u"--no-defaults"_s, u"--datadir="_s + data, u"--skip-networking"_s,
                                 u"--socket="_s + socket, u"--skip-log-bin"_s,
                                 u"--tmpdir="_s + m_folder.path()}
                         << asRoot());
        const auto accepting = [socket] {
            QProcess probe;
            probe.start(u"/usr/bin/mariadb"_s, {u"--no-defaults"_s, u"--user=root"_s, u"--socket="_s + socket,
                                                u"-e"_s, u"SELECT 1"_s});
            return probe.waitForFinished(10'000) && probe.exitCode() == 0;
        };
        const bool filled = server.waitForStarted(10'000) &&
                            test::waitUntil(accepting, std::chrono::seconds(60)) &&
                            run(u"/usr/bin/mariadb"_s,
                                {u"--no-defaults"_s, u"--user=root"_s, u"--socket="_s + socket, u"-e"_s,
                                 u"CREATE DATABASE shop; CREATE TABLE shop.items (name text); "
                                 u"INSERT INTO shop.items VALUES ('a'), ('b'), ('c');"_s});
        server.terminate();
        server.waitForFinished(60'000);
        return filled && server.exitStatus() == QProcess::NormalExit;
    }

    QTemporaryDir m_folder;
};

TEST(ExternalDatabaseImportWithServers, ImportsAStoppedMariaDBFolderOnAPrivatePort)
{
    if (test::isRoot()) {
        EXPECT_EQ(test::rerunCurrentTestAsNobody(), 0);
        return;
    }
    StoppedMariaDB installation;
    ASSERT_TRUE(installation.ready);
    const QByteArray before = checksum(installation.data);
    QTemporaryDir root;
    const ExternalDatabaseClient::Context context{root.path(), {}};

    std::unique_ptr<ExternalDatabaseImportSource> source =
        syncWait(ExternalDatabaseImportSource::prepare(installation.connection(), QString(), context));
    ASSERT_TRUE(source);
    EXPECT_TRUE(source->isRecovered());
    EXPECT_FALSE(source->connection().socketPath);
    EXPECT_NE(source->connection().port, installation.port);
    EXPECT_EQ(source->probe().databases, QStringList{u"shop"_s});
    ExternalDatabaseConnection shop = source->connection();
    shop.database = u"shop"_s;
    EXPECT_EQ(syncWait(ExternalDatabaseClient::query(u"SELECT GROUP_CONCAT(name ORDER BY name) FROM items"_s,
                                                     shop, QString(), context, 30, std::nullopt)),
              u"a,b,c"_s);

    const QString snapshot = *source->snapshot();
    const QString sockets = *source->socketDirectory();
    syncWait(source->stop());
    EXPECT_FALSE(QFileInfo::exists(snapshot));
    EXPECT_FALSE(QFileInfo::exists(sockets));
    EXPECT_EQ(checksum(installation.data), before);
}

/// The user IDs of the processes whose command line names `path`.
std::set<uid_t> ownersOfProcessesNaming(const QString &path)
{
    std::set<uid_t> owners;
    for (const QString &entry : QDir(u"/proc"_s).entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        QFile command(u"/proc/"_s + entry + u"/cmdline"_s);
        struct stat status = {};
        if (command.open(QIODevice::ReadOnly) && command.readAll().contains(QFile::encodeName(path)) &&
            ::stat(QFile::encodeName(u"/proc/"_s + entry).constData(), &status) == 0) {
            owners.insert(status.st_uid);
        }
    }
    return owners;
}

/// Imports `installation` as root and checks that its private copy serves its rows through `query`
/// from a server of the service account's.
template <typename Installation>
void expectTheAccountsCopyServes(const Installation &installation, const QString &query)
{
    const std::optional<ServiceAccount::Identity> account = ServiceAccount::find(ServiceAccount::name);
    ASSERT_TRUE(account.has_value()) << "the test kit's install makes the account";
    ASSERT_TRUE(installation.ready);
    const QByteArray before = checksum(installation.data);
    QTemporaryDir root;
    const ExternalDatabaseClient::Context context{root.path(), {}};

    std::unique_ptr<ExternalDatabaseImportSource> source;
    try {
        source =
            syncWait(ExternalDatabaseImportSource::prepare(installation.connection(), QString(), context));
    } catch (const std::exception &error) {
        QDirIterator logs(root.path(), {u"*.log"_s}, QDir::Files, QDirIterator::Subdirectories);
        while (logs.hasNext()) {
            const QString log = logs.next();
            ADD_FAILURE() << log.toStdString() << ":\n" << importFileBytes(log).toStdString();
        }
        FAIL() << error.what();
    }
    ASSERT_TRUE(source);
    EXPECT_EQ(source->probe().databases, QStringList{u"shop"_s});
    ExternalDatabaseConnection shop = source->connection();
    shop.database = u"shop"_s;
    EXPECT_EQ(syncWait(ExternalDatabaseClient::query(query, shop, QString(), context, 30, std::nullopt)),
              u"a,b,c"_s);
    const QString snapshot = *source->snapshot();
    // The launcher (root) names the snapshot too; the server itself is the account's.
    EXPECT_TRUE(ownersOfProcessesNaming(snapshot + u"/data"_s).contains(account->uid));

    syncWait(source->stop());
    EXPECT_FALSE(QFileInfo::exists(snapshot));
    EXPECT_EQ(checksum(installation.data), before);
}

// MariaDB and PostgreSQL refuse root: when KIV runs as root their private copies run as the
// service account, as KIV's own servers of theirs do.
TEST(ExternalDatabaseImportWithServers, AsRootThePrivateCopyRunsAsTheServiceAccount)
{
    if (!test::isRoot()) {
        GTEST_SKIP() << "only root hands the copy to the service account";
    }
    {
        SCOPED_TRACE("MariaDB");
        expectTheAccountsCopyServes(StoppedMariaDB(),
                                    u"SELECT GROUP_CONCAT(name ORDER BY name) FROM items"_s);
    }
    {
        SCOPED_TRACE("PostgreSQL");
        const StoppedPostgres installation;
        syncWait(ExternalDatabaseImportSource::requireStopped(installation.connection()));
        expectTheAccountsCopyServes(installation, u"SELECT string_agg(name, ',' ORDER BY name) FROM items"_s);
    }
}

/// A start of MariaDB's private copy on `snapshot` (holding "data"), its sockets in `sockets`.
ExternalDatabaseRecoveryServer::Request mariaDbRecovery(const QString &snapshot, const QString &sockets,
                                                        ExternalDatabaseConnection connection,
                                                        std::function<int()> portSource)
{
    const QString engine = u"/usr/sbin/mariadbd"_s;
    return {
        .kind = ServiceKind::mariaDB,
        .root = snapshot,
        .sockets = sockets,
        .engine = engine,
        .release = syncWait(DatabaseServerRelease::of(engine)),
        .digest = u"digest"_s,
        .connection = std::move(connection),
        .password = QString(),
        .context = {QFileInfo(snapshot).path(), {}},
        .portSource = std::move(portSource),
    };
}

/// A private snapshot of `installation` in `root`/snapshot, as an import makes it.
QString copySnapshot(const StoppedMariaDB &installation, const QTemporaryDir &root)
{
    const QString snapshot = root.filePath(u"snapshot"_s);
    if (!QDir().mkpath(snapshot) || !run(u"/bin/cp"_s, {u"-a"_s, installation.data, snapshot + u"/data"_s})) {
        return {};
    }
    return snapshot;
}

TEST(ExternalDatabaseImportWithServers, StartsThePrivateCopyOnAnotherPortWhenItsPortWasTaken)
{
    if (test::isRoot()) {
        EXPECT_EQ(test::rerunCurrentTestAsNobody(), 0);
        return;
    }
    StoppedMariaDB installation;
    ASSERT_TRUE(installation.ready);
    QTemporaryDir root;
    QTemporaryDir sockets;
    const QString snapshot = copySnapshot(installation, root);
    ASSERT_FALSE(snapshot.isEmpty());
    // Another program binds the port between the probe that found it free and the server's start.
    QTcpServer taken;
    ASSERT_TRUE(taken.listen(QHostAddress::LocalHost, test::freeLoopbackPort()));
    const std::vector<int> handed{taken.serverPort(), test::freeLoopbackPort()};
    std::size_t asked = 0;

    const QString log = snapshot + u"/recovery.log"_s;
    std::optional<ExternalDatabaseRecoveryServer::Started> started;
    try {
        started.emplace(syncWait(ExternalDatabaseRecoveryServer::start(
            mariaDbRecovery(snapshot, sockets.path(), installation.connection(),
                            [&] { return handed.at(asked++); }),
            CancellationToken())));
    } catch (const std::exception &error) {
        FAIL() << error.what() << "\n"
               << importFileBytes(log).toStdString()
               << importFileBytes(snapshot + u"/server.log"_s).toStdString();
    }
    EXPECT_EQ(asked, 2U);
    EXPECT_EQ(started->connection.port, handed[1]);
    EXPECT_TRUE(importFileBytes(snapshot + u"/server.log"_s).contains("Bind on TCP/IP port"))
        << "the first start's refusal stays in the log";
    ExternalDatabaseConnection shop = started->connection;
    shop.database = u"shop"_s;
    EXPECT_EQ(syncWait(ExternalDatabaseClient::query(u"SELECT GROUP_CONCAT(name ORDER BY name) FROM items"_s,
                                                     shop, QString(), {root.path(), {}}, 30, std::nullopt)),
              u"a,b,c"_s);
    const OwnedCommandChildren::Identity launcher = started->process->launcher();
    syncWait(ExternalDatabaseRecoveryServer::stopProcess(*started->process));
    EXPECT_FALSE(started->process->isRunning());
    EXPECT_TRUE(importFileBytes(snapshot + u"/server.log"_s).contains("Shutdown complete"))
        << "the copy was asked to shut down in a way it obeys, rather than killed after the grace";
    EXPECT_FALSE(OwnedCommandChildren::processEntry(launcher.pid).has_value())
        << "the ended launcher was collected, not left behind as a zombie";
}

constexpr const char *connectionVariable = "KIV_TEST_RECOVERY_CONNECTION";
constexpr const char *rootVariable = "KIV_TEST_RECOVERY_ROOT";

/// The processes whose command line names `path`, and everything they started.
std::vector<OwnedCommandChildren::Identity> processesNaming(const QString &path)
{
    std::vector<OwnedCommandChildren::Identity> found;
    for (const OwnedCommandChildren::ProcessEntry &entry : OwnedCommandChildren::processTable()) {
        QFile command(u"/proc/"_s + QString::number(entry.identity.pid) + u"/cmdline"_s);
        if (!entry.isZombie() && command.open(QIODevice::ReadOnly) &&
            command.readAll().contains(QFile::encodeName(path))) {
            found.push_back(entry.identity);
            for (const OwnedCommandChildren::Identity &child :
                 OwnedCommandChildren::snapshot(entry.identity.pid)) {
                found.push_back(child);
            }
        }
    }
    return found;
}

/// Starts the private copy of `installation` in a program of its own, kills that program and
/// expects the copy gone.
template <typename Installation>
void expectThePrivateCopyToEndWithAKilledProgram(const Installation &installation)
{
    ASSERT_TRUE(installation.ready);
    QTemporaryDir root;
    nlohmann::json connection;
    to_json(connection, installation.connection());

    QProcess app;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QString::fromLatin1(connectionVariable), QString::fromStdString(connection.dump()));
    environment.insert(QString::fromLatin1(rootVariable), root.path());
    app.setProcessEnvironment(environment);
    app.setProcessChannelMode(QProcess::MergedChannels);
    app.start(
        QCoreApplication::applicationFilePath(),
        {u"--gtest_filter=ExternalDatabaseImportWithServers.APrivateCopyEndsWithTheProgramThatStartedIt"_s});
    QByteArray output;
    static const QRegularExpression prepared(u"snapshot (\\S+)\n"_s);
    QRegularExpressionMatch match;
    ASSERT_TRUE(test::waitUntil(
        [&] {
            output += app.readAll();
            match = prepared.match(QString::fromUtf8(output));
            return match.hasMatch() || app.state() == QProcess::NotRunning;
        },
        std::chrono::seconds(180)));
    ASSERT_TRUE(match.hasMatch()) << output.toStdString();
    const QString snapshot = match.captured(1);
    const std::vector<OwnedCommandChildren::Identity> server = processesNaming(snapshot + u"/data"_s);
    ASSERT_GE(server.size(), 2U) << "the server runs below its launcher";
    if (test::isRoot()) {
        const std::optional<ServiceAccount::Identity> account = ServiceAccount::find(ServiceAccount::name);
        ASSERT_TRUE(account.has_value()) << "the test kit's install makes the account";
        EXPECT_TRUE(ownersOfProcessesNaming(snapshot + u"/data"_s).contains(account->uid))
            << "as root the copy runs as the service account";
    }

    ::kill(static_cast<pid_t>(app.processId()), SIGKILL);
    ASSERT_TRUE(app.waitForFinished(30'000));
    const bool ended = test::waitUntil(
        [&] {
            return std::none_of(
                server.begin(), server.end(),
                [](const OwnedCommandChildren::Identity &process) { return process.isAlive(); });
        },
        std::chrono::seconds(30));
    EXPECT_TRUE(ended) << "the private copy outlived the app that started it";
    for (const OwnedCommandChildren::Identity &process : server) {
        process.signalIfAlive(SIGKILL);
    }
}

void expectEveryPrivateCopyToEndWithAKilledProgram()
{
    {
        SCOPED_TRACE("MariaDB");
        expectThePrivateCopyToEndWithAKilledProgram(StoppedMariaDB());
    }
    {
        SCOPED_TRACE("PostgreSQL");
        expectThePrivateCopyToEndWithAKilledProgram(StoppedPostgres());
    }
}

// The private copy lives as long as the program that started it and no longer: a killed app
// leaves no server running on a snapshot, also where the server changed to the service account,
// which clears the parent-death signal its launcher gave it. It used to be started detached, so it
// outlived the app, and its launcher, which ends the server with its parent, watched a short-lived
// intermediate process instead, whose end killed a starting server on a busy machine.
TEST(ExternalDatabaseImportWithServers, APrivateCopyEndsWithTheProgramThatStartedIt)
{
    if (qEnvironmentVariableIsSet(connectionVariable)) {
        // The program that is killed: it prepares the copy, says so, and waits for its end.
        const ExternalDatabaseConnection connection =
            nlohmann::json::parse(qEnvironmentVariable(connectionVariable).toStdString())
                .get<ExternalDatabaseConnection>();
        const std::unique_ptr<ExternalDatabaseImportSource> source =
            syncWait(ExternalDatabaseImportSource::prepare(connection, QString(),
                                                           {qEnvironmentVariable(rootVariable), {}}));
        std::printf("snapshot %s\n", qPrintable(*source->snapshot()));
        std::fflush(stdout);
        test::waitUntil([] { return false; }, std::chrono::seconds(180));
        return;
    }
    if (test::isRoot()) {
        {
            SCOPED_TRACE("as root");
            expectEveryPrivateCopyToEndWithAKilledProgram();
        }
        EXPECT_EQ(test::rerunCurrentTestAsNobody(), 0);
        return;
    }
    expectEveryPrivateCopyToEndWithAKilledProgram();
}

/// Prepares a private copy, hides its record, sweeps, then sweeps again with the record back.
void expectTheSweepToEndOnlyARecordedCopy()
{
    StoppedMariaDB installation;
    ASSERT_TRUE(installation.ready);
    QTemporaryDir root;
    const ExternalDatabaseClient::Context context{root.path(), {}};
    std::unique_ptr<ExternalDatabaseImportSource> source =
        syncWait(ExternalDatabaseImportSource::prepare(installation.connection(), QString(), context));
    ASSERT_TRUE(source && source->snapshot());
    const QString snapshot = *source->snapshot();
    const std::optional<ExternalDatabaseRecoveryRecord> record =
        ExternalDatabaseRecoveryRecord::read(snapshot);
    ASSERT_TRUE(record) << "the running copy is recorded beside its snapshot";
    EXPECT_EQ(record->program, u"/usr/sbin/mariadbd"_s);
    ASSERT_TRUE(record->process.isAlive());

    // The same record beside another snapshot names a process that works on another folder; with
    // its own record away, the copy is no process KIV may take for its own, and its data, which it
    // holds open, stays.
    const QString recordFile = ExternalDatabaseRecoveryRecord::path(snapshot);
    ASSERT_TRUE(QFile::rename(recordFile, recordFile + u".away"_s));
    const QString other =
        QFileInfo(snapshot).path() + u'/' + QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper();
    ASSERT_TRUE(QDir().mkpath(other + u"/data"_s));
    ExternalDatabaseRecoveryRecord::write(other, *record);
    EXPECT_TRUE(syncWait(ExternalDatabaseImportSource::sweepLeftoverSnapshots(root.path())).empty());
    EXPECT_TRUE(record->process.isAlive());
    EXPECT_TRUE(QFileInfo::exists(snapshot + u"/data"_s));
    EXPECT_FALSE(QFileInfo::exists(other));
    EXPECT_FALSE(QFileInfo::exists(ExternalDatabaseRecoveryRecord::path(other)));

    // With its record, the next launch ends it and removes its copy of the data and the record.
    ASSERT_TRUE(QFile::rename(recordFile + u".away"_s, recordFile));
    EXPECT_EQ(syncWait(ExternalDatabaseImportSource::sweepLeftoverSnapshots(root.path())),
              std::vector<std::int32_t>{record->process.pid});
    EXPECT_FALSE(record->process.isAlive());
    EXPECT_FALSE(QFileInfo::exists(snapshot + u"/data"_s));
    EXPECT_FALSE(QFileInfo::exists(recordFile));
    syncWait(source->stop());
    EXPECT_FALSE(QFileInfo::exists(snapshot));
}

// Should a killed KIV's private copy outlive it, the next launch knows the server as KIV's own by
// its record (process, start time, program, user and snapshot), ends it and removes the copy of
// the user's data it served; a record that names a process working elsewhere gets none signalled.
TEST(ExternalDatabaseImportWithServers, TheLaunchSweepEndsOnlyARecordedPrivateCopyAndRemovesItsData)
{
    if (test::isRoot()) {
        {
            SCOPED_TRACE("as root");
            expectTheSweepToEndOnlyARecordedCopy();
        }
        EXPECT_EQ(test::rerunCurrentTestAsNobody(), 0);
        return;
    }
    expectTheSweepToEndOnlyARecordedCopy();
}

TEST(ExternalDatabaseImportWithServers, ImportsAStoppedPostgresClusterThroughItsOwnEngine)
{
    // PostgreSQL refuses to run as root, and so would the import of a real user's installation.
    if (test::isRoot()) {
        EXPECT_EQ(test::rerunCurrentTestAsNobody(), 0);
        return;
    }
    StoppedPostgres installation;
    ASSERT_TRUE(installation.ready);
    const QByteArray before = checksum(installation.data);
    QTemporaryDir root;
    const ExternalDatabaseClient::Context context{root.path(), {}};

    syncWait(ExternalDatabaseImportSource::requireStopped(installation.connection()));
    std::unique_ptr<ExternalDatabaseImportSource> source =
        syncWait(ExternalDatabaseImportSource::prepare(installation.connection(), QString(), context));
    ASSERT_TRUE(source);
    EXPECT_TRUE(source->isRecovered());
    EXPECT_EQ(source->operationInfo(), u"Reading a private snapshot. The original server stays stopped."_s);
    EXPECT_TRUE(source->probe().version.startsWith(u"15."_s)) << source->probe().version.toStdString();
    EXPECT_EQ(source->probe().databases, QStringList{u"shop"_s});
    ASSERT_TRUE(source->snapshot() && source->socketDirectory());
    EXPECT_TRUE(source->socketDirectory()->startsWith(QDir::tempPath() + u"/kiv-import-"_s));
    for (const QString &folder :
         {*source->socketDirectory(), *source->snapshot(), parentPath(*source->snapshot())}) {
        SCOPED_TRACE(folder.toStdString());
        EXPECT_EQ(modeOf(folder), 0700u);
    }
    EXPECT_TRUE(source->snapshot()->startsWith(root.path() + u"/database-imports/source-snapshots/"_s));
    EXPECT_EQ(source->connection().socketPath, source->socketDirectory());
    EXPECT_EQ(source->connection().recoverySource->snapshotFingerprint,
              ExternalDatabaseImportSource::snapshotDigest(installation.data, {}));
    EXPECT_TRUE(importFileBytes(*source->snapshot() + u"/recovery.txt"_s)
                    .startsWith("KIV private source snapshot\nEngine: PostgreSQL 15."));

    ExternalDatabaseConnection shop = source->connection();
    shop.database = u"shop"_s;
    EXPECT_EQ(
        syncWait(ExternalDatabaseClient::query(u"SELECT string_agg(name, ',' ORDER BY name) FROM items"_s,
                                               shop, QString(), context, 30, std::nullopt)),
        u"a,b,c"_s);
    // The copy reads the snapshot; the original is as it was, and still current.
    syncWait(ExternalDatabaseImportSource::validateSnapshotStillCurrent(source->connection()));
    EXPECT_EQ(checksum(installation.data), before);

    const QString snapshot = *source->snapshot();
    const QString sockets = *source->socketDirectory();
    syncWait(source->stop());
    EXPECT_FALSE(QFileInfo::exists(snapshot));
    EXPECT_FALSE(QFileInfo::exists(sockets));
    syncWait(source->stop());
    EXPECT_EQ(checksum(installation.data), before);
}

TEST(ExternalDatabaseImportWithServers, KeepsTheRecoveryLogWhenTheEngineRefusesTheSnapshot)
{
    if (test::isRoot()) {
        EXPECT_EQ(test::rerunCurrentTestAsNobody(), 0);
        return;
    }
    StoppedPostgres installation;
    ASSERT_TRUE(installation.ready);
    // Without its control file the engine exits at once.
    ASSERT_TRUE(QFile::remove(installation.data + u"/global/pg_control"_s));
    QTemporaryDir root;
    const ExternalDatabaseClient::Context context{root.path(), {}};
    const qsizetype socketFoldersBefore = socketFolders();
    EXPECT_EQ(
        test::outcome([&] {
            syncWait(ExternalDatabaseImportSource::prepare(installation.connection(), QString(), context));
        }),
        u"KIV could not read a private snapshot of Old Tool’s PostgreSQL using its original engine. Your "
        u"original data is unchanged. Inspect the retained import recovery log, or use the vendor’s backup "
        u"tools for a manual migration."_s);
    const QDir snapshots(root.filePath(u"database-imports/source-snapshots"_s));
    const QStringList kept = snapshots.entryList(QDir::Dirs | QDir::NoDotAndDotDot);
    ASSERT_EQ(kept.size(), 1);
    EXPECT_TRUE(
        importFileBytes(snapshots.filePath(kept.front() + u"/recovery.log"_s)).contains("pg_control"));
    // The copy of the data, as large as the original, does not stay with the log.
    EXPECT_FALSE(QFileInfo::exists(snapshots.filePath(kept.front() + u"/data"_s)));
    EXPECT_EQ(socketFolders(), socketFoldersBefore);
}

TEST(ExternalDatabaseImportWithServers, ReadsARunningServerDirectlyOnlyWhenItServesTheSelectedData)
{
    test::RealPostgres server;
    ASSERT_TRUE(server.isReady());
    const QString served = QFileInfo(server.socketFolder()).path() + u"/data"_s;
    QTemporaryDir root;
    const ExternalDatabaseClient::Context context{root.path(), {}};
    // Another installation's data folder, held open as a running server would hold it.
    QTemporaryDir other;
    const QString otherData = other.filePath(u"var/db/data"_s);
    QDir().mkpath(otherData);
    QProcess holder;
    holder.setWorkingDirectory(otherData);
    holder.start(u"/bin/sleep"_s, {u"60"_s});
    ASSERT_TRUE(holder.waitForStarted());

    const auto connection = [&](std::optional<QString> data) {
        std::optional<ExternalDatabaseRecoverySource> recovery;
        if (data) {
            recovery =
                ExternalDatabaseRecoverySource{*data, importPostgresPrograms + u"postgres"_s, std::nullopt};
        }
        return ExternalDatabaseConnection::make(QUuid::createUuid(), u"Local PostgreSQL"_s,
                                                ServiceKind::postgresql, u"127.0.0.1"_s, server.port(),
                                                server.socketFolder(), u"postgres"_s, u"postgres"_s,
                                                u"Old Tool"_s, std::nullopt, recovery);
    };
    for (const std::optional<QString> &data : {std::optional<QString>(), std::optional(served)}) {
        SCOPED_TRACE(data.value_or(u"no installation details"_s).toStdString());
        std::unique_ptr<ExternalDatabaseImportSource> source =
            syncWait(ExternalDatabaseImportSource::prepare(connection(data), QString(), context));
        EXPECT_FALSE(source->isRecovered());
        EXPECT_EQ(source->connection(), source->originalConnection());
        EXPECT_EQ(source->probe().databases, QStringList{u"shop"_s});
        EXPECT_EQ(source->operationInfo(),
                  u"Reading the existing server. KIV will create its own service."_s);
        syncWait(source->stop());
    }
    EXPECT_EQ(
        test::outcome([&] {
            syncWait(ExternalDatabaseImportSource::prepare(connection(otherData), QString(), context));
        }),
        u"Port %1 belongs to a different database installation. KIV did not read or import its data. Stop "
        u"the selected installation, then retry its private snapshot import."_s.arg(server.port()));
    EXPECT_FALSE(QFileInfo::exists(root.filePath(u"database-imports"_s)));
    holder.kill();
    holder.waitForFinished();
}

} // namespace
} // namespace kiv
