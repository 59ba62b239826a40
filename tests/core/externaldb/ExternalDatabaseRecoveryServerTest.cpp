#include "core/externaldb/copy/ExternalDatabaseRecoveryServer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <functional>

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include "core/foundation/KIVError.h"
#include "core/foundation/SyncWait.h"
#include "support/EventWait.h"

namespace kiv {
namespace {

using namespace Qt::StringLiterals;

void writeRecoveryFile(const QString &path, const QByteArray &bytes)
{
    QDir().mkpath(QFileInfo(path).path());
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(bytes);
}

QByteArray read(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

TEST(ExternalDatabaseRecoveryServer, MySQLFamilyArgumentsFollowTheEngineAndListeningMode)
{
    QTemporaryDir root;
    const QString data = root.filePath(u"data"_s);
    QDir().mkpath(data);
    const QString sockets = u"/tmp/kiv-import-ABCDEFGH"_s;
    const QStringList fixed{u"--no-defaults"_s,
                            u"--datadir="_s + data,
                            u"--socket=/tmp/kiv-import-ABCDEFGH/mysql.sock"_s,
                            u"--pid-file="_s + root.path() + u"/server.pid"_s,
                            u"--log-error="_s + root.path() + u"/server.log"_s,
                            u"--tmpdir="_s + root.path(),
                            u"--skip-log-bin"_s,
                            u"--skip-slave-start"_s,
                            u"--event-scheduler=OFF"_s};
    const QStringList mysqlSocket =
        fixed + QStringList{u"--skip-networking"_s, u"--mysqlx=OFF"_s, u"--persisted-globals-load=OFF"_s};
    struct Case
    {
        const char *label;
        ServiceKind kind;
        std::optional<int> port;
        std::optional<QString> release;
        QStringList expected;
    };
    const Case cases[] = {
        {"MySQL 8.4.2 by socket", ServiceKind::mysql, std::nullopt, u"8.4.2"_s,
         mysqlSocket + QStringList{u"--mysql-native-password=ON"_s}},
        {"MySQL 8.0.36", ServiceKind::mysql, std::nullopt, u"8.0.36"_s, mysqlSocket},
        {"MySQL release of two parts", ServiceKind::mysql, std::nullopt, u"8.4"_s, mysqlSocket},
        {"MariaDB by port", ServiceKind::mariaDB, 41234, u"10.11.6"_s,
         fixed + QStringList{u"--bind-address=127.0.0.1"_s, u"--port=41234"_s}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        EXPECT_EQ(ExternalDatabaseRecoveryServer::recoveryArguments(c.kind, data, root.path(), sockets,
                                                                    c.port, c.release),
                  c.expected);
    }

    struct Setting
    {
        const char *label;
        QByteArray myCnf;
        QString added;
    };
    const Setting settings[] = {
        {"value 1 with spaces", "[mysqld]\n  lower_case_table_names =  1 \n",
         u"--lower-case-table-names=1"_s},
        {"value 3", "[mysqld]\nlower_case_table_names=3\n", {}},
        {"inside a longer line", "[mysqld]\n# lower_case_table_names=1\n", {}},
        {"too large", "lower_case_table_names=2\n" + QByteArray(128'000, '#'), {}},
    };
    for (const Setting &s : settings) {
        SCOPED_TRACE(s.label);
        writeRecoveryFile(data + u"/my.cnf"_s, s.myCnf);
        const QStringList arguments = ExternalDatabaseRecoveryServer::recoveryArguments(
            ServiceKind::mariaDB, data, root.path(), sockets, std::nullopt, std::nullopt);
        EXPECT_EQ(arguments.last(), s.added.isEmpty() ? u"--skip-networking"_s : s.added);
    }
}

TEST(ExternalDatabaseRecoveryServer, PostgresPreparationRefusesReplicasAndClearsLeftOvers)
{
    QTemporaryDir root;
    const QString data = root.filePath(u"data"_s);
    writeRecoveryFile(data + u"/PG_VERSION"_s, "16\n");
    writeRecoveryFile(data + u"/postmaster.pid"_s, "4242\n");
    writeRecoveryFile(data + u"/standby.signal"_s, {});
    EXPECT_EQ(test::outcome([&] {
                  ExternalDatabaseRecoveryServer::recoveryArguments(
                      ServiceKind::postgresql, data, root.path(), u"/tmp/s"_s, std::nullopt, u"16.4"_s);
              }),
              u"This PostgreSQL installation is a replica or is restoring a backup. Start it and use a "
              u"logical copy "
              u"when recovery finishes."_s);
    EXPECT_TRUE(QFileInfo::exists(data + u"/postmaster.pid"_s));
    EXPECT_FALSE(QFileInfo::exists(root.filePath(u"postgresql.conf"_s)));

    QFile::remove(data + u"/standby.signal"_s);
    writeRecoveryFile(data + u"/postgresql.auto.conf"_s, "port = 1\n");
    const QStringList arguments = ExternalDatabaseRecoveryServer::recoveryArguments(
        ServiceKind::postgresql, data, root.path(), u"/tmp/s"_s, std::nullopt, u"16.4"_s);
    EXPECT_EQ(arguments,
              (QStringList{u"-D"_s, data, u"-c"_s, u"config_file="_s + root.filePath(u"postgresql.conf"_s),
                           u"-c"_s, u"hba_file="_s + root.filePath(u"pg_hba.conf"_s), u"-c"_s,
                           u"unix_socket_directories=/tmp/s"_s, u"-c"_s, u"unix_socket_permissions=0700"_s,
                           u"-c"_s, u"port=5432"_s}));
    EXPECT_FALSE(QFileInfo::exists(data + u"/postmaster.pid"_s));
    EXPECT_FALSE(QFileInfo::exists(data + u"/postgresql.auto.conf"_s));
    EXPECT_EQ(read(root.filePath(u"pg_hba.conf"_s)), "local all all trust\n");
    EXPECT_EQ(read(root.filePath(u"postgresql.conf"_s)),
              "listen_addresses = ''\nshared_preload_libraries = ''\narchive_mode = off\nautovacuum = off\n");
    struct stat status = {};
    ASSERT_EQ(::stat(QFile::encodeName(root.filePath(u"pg_hba.conf"_s)).constData(), &status), 0);
    EXPECT_EQ(status.st_mode & 0777, 0600u);
}

TEST(ExternalDatabaseRecoveryServer, RecoveryConnectionLeadsToThePrivateServer)
{
    ExternalDatabaseConnection original = ExternalDatabaseConnection::make(
        QUuid::createUuid(), u"Old"_s, ServiceKind::mysql, u"localhost"_s, 3307, u"/tmp/old.sock"_s,
        u"root"_s, QString(), u"Ruru"_s, u"8.0"_s,
        ExternalDatabaseRecoverySource{u"/var/lib/old/data"_s, u"/opt/bin/mysqld"_s});
    const auto bySocket = ExternalDatabaseRecoveryServer::recoveryConnection(
        original, u"/tmp/kiv-import-1"_s, std::nullopt, u"8.0.36"_s, u"d1"_s);
    EXPECT_EQ(bySocket.socketPath, u"/tmp/kiv-import-1/mysql.sock"_s);
    EXPECT_EQ(bySocket.port, 3306);
    EXPECT_EQ(bySocket.host, u"127.0.0.1"_s);
    EXPECT_EQ(bySocket.versionHint, u"8.0.36"_s);
    EXPECT_EQ(bySocket.recoverySource->snapshotFingerprint, u"d1"_s);
    EXPECT_EQ(bySocket.recoverySource->dataDirectory, u"/var/lib/old/data"_s);

    const auto byPort = ExternalDatabaseRecoveryServer::recoveryConnection(original, u"/tmp/kiv-import-1"_s,
                                                                           40001, u"8.0.36"_s, u"d1"_s);
    EXPECT_FALSE(byPort.socketPath);
    EXPECT_EQ(byPort.port, 40001);

    original.kind = ServiceKind::postgresql;
    EXPECT_EQ(ExternalDatabaseRecoveryServer::recoveryConnection(original, u"/tmp/kiv-import-1"_s,
                                                                 std::nullopt, u"16.4"_s, u"d1"_s)
                  .socketPath,
              u"/tmp/kiv-import-1"_s);
}

TEST(ExternalDatabaseRecoveryServer, AllocatesAFreeLoopbackPort)
{
    const int port = ExternalDatabaseRecoveryServer::allocateLoopbackPort();
    ASSERT_GT(port, 0);
    const int descriptor = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<uint16_t>(port));
    EXPECT_EQ(::bind(descriptor, reinterpret_cast<const sockaddr *>(&address), sizeof(address)), 0);
    ::close(descriptor);
}

/// Runs `script` under the recovery sandbox of `root` and `sockets`, hiding `original`.
std::pair<int, QString> runSandboxed(const QString &root, const QString &sockets, const QString &original,
                                     const QString &script)
{
    const ProcessSandbox::Profile profile =
        ExternalDatabaseRecoveryServer::recoverySandbox(root, sockets, original, true);
    QProcess process;
    process.setProcessChannelMode(QProcess::MergedChannels);
    process.start(ProcessSandbox::launcher(),
                  ProcessSandbox::arguments(profile, root, u"/bin/sh"_s, {u"-c"_s, script}));
    process.waitForFinished(30'000);
    return {process.exitCode(), QString::fromUtf8(process.readAll())};
}

TEST(ExternalDatabaseRecoveryServer, SandboxWritesOnlyTheSnapshotAndSeesNeitherOriginalNorNetwork)
{
    ASSERT_TRUE(ProcessSandbox::isAvailable());
    QTemporaryDir folder;
    // Quotes and backslashes in a path stay one argument of the launcher.
    const QString root = folder.filePath(u"snap\"shot\\1"_s);
    const QString sockets = folder.filePath(u"sockets"_s);
    const QString original = folder.filePath(u"original"_s);
    const QString outside = folder.filePath(u"outside"_s);
    for (const QString &path : {root, sockets, original, outside}) {
        QDir().mkpath(path);
    }
    writeRecoveryFile(original + u"/PG_VERSION"_s, "16\n");

    const auto [status, output] = runSandboxed(
        root, sockets, original,
        u"echo a > ./written && echo b > \"$0\"/x && echo c > /dev/null && ls -A \"$1\" | wc -l && "
        u"( (echo d > \"$2\"/y) 2>/dev/null && echo outside-written || echo outside-refused) && "
        u"tail -n +3 /proc/net/dev | cut -d: -f1 | tr -d ' '"_s.replace(u"$0"_s, sockets)
            .replace(u"$1"_s, original)
            .replace(u"$2"_s, outside));
    EXPECT_EQ(status, 0) << output.toStdString();
    EXPECT_EQ(output.split(u'\n', Qt::SkipEmptyParts), (QStringList{u"0"_s, u"outside-refused"_s, u"lo"_s}));
    EXPECT_EQ(read(root + u"/written"_s), "a\n");
    EXPECT_EQ(read(sockets + u"/x"_s), "b\n");
    EXPECT_FALSE(QFileInfo::exists(outside + u"/y"_s));
    EXPECT_TRUE(QFileInfo::exists(original + u"/PG_VERSION"_s));
}

TEST(ExternalDatabaseRecoveryServer, StopKillsAServerThatIgnoresTheInterrupt)
{
    // The launcher's child ignores SIGINT, as a hung server would.
    QProcess launcher;
    launcher.setProgram(u"/bin/sh"_s);
    launcher.setArguments({u"-c"_s, u"trap '' INT; /bin/sh -c 'sleep 60' & wait"_s});
    qint64 pid = 0;
    ASSERT_TRUE(launcher.startDetached(&pid));
    const auto entry = OwnedCommandChildren::processEntry(static_cast<std::int32_t>(pid));
    ASSERT_TRUE(entry);
    const ExternalDatabaseRecoveryProcess process(entry->identity);
    ASSERT_TRUE(test::waitUntil([&] { return !OwnedCommandChildren::snapshot(entry->identity.pid).empty(); },
                                std::chrono::seconds(10)));
    const auto descendants = OwnedCommandChildren::snapshot(entry->identity.pid);
    syncWait(ExternalDatabaseRecoveryServer::stopProcess(process));
    EXPECT_FALSE(process.isRunning());
    for (const OwnedCommandChildren::Identity &child : descendants) {
        EXPECT_FALSE(child.isAlive());
    }
    // A second stop finds it ended.
    syncWait(ExternalDatabaseRecoveryServer::stopProcess(process));
}

} // namespace
} // namespace kiv
