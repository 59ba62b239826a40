#include "core/externaldb/copy/ExternalDatabaseImportSource.h"

#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QUuid>

#include <gtest/gtest.h>

#include "StoppedInstallation.h"
#include "core/foundation/KIVError.h"
#include "core/foundation/SyncWait.h"
#include "support/EventWait.h"
#include "support/TestEnvironment.h"

namespace kiv {
namespace {

using namespace Qt::StringLiterals;

using test::executable;
using test::write;
using Installation = test::StoppedInstallation;

TEST(ExternalDatabaseImportSource, VerifiesTheInstallationPaths)
{
    const Installation postgres(ServiceKind::postgresql, u"postmaster"_s, u"16.4"_s);
    const Installation maria(ServiceKind::mariaDB, u"mysqld"_s, u"10.11.6"_s);
    const QString unverified =
        u"The original database engine and data folder could not be verified. Restore this "
        u"installation’s original engine before importing. KIV will not open its data with "
        u"a different binary."_s;
    const QString noPostgres =
        u"The detected folder does not contain a supported PostgreSQL database. Its files were left untouched."_s;
    struct Case
    {
        const char *label;
        ExternalDatabaseRecoverySource source;
        ServiceKind kind;
        QString failure;
    };
    const Case cases[] = {
        {"postmaster is a PostgreSQL server",
         {postgres.data, postgres.program},
         ServiceKind::postgresql,
         u"ok"_s},
        {"mysqld is not MariaDB's", {maria.data, maria.program}, ServiceKind::mariaDB, unverified},
        {"three components", {u"/var/lib"_s, postgres.program}, ServiceKind::postgresql, unverified},
        {"four components pass that rule",
         {u"/var/lib/nothing"_s, postgres.program},
         ServiceKind::postgresql,
         noPostgres},
        {"relative data", {u"var/db/data/x"_s, postgres.program}, ServiceKind::postgresql, unverified},
        {"control character",
         {postgres.data + u"\n"_s, postgres.program},
         ServiceKind::postgresql,
         unverified},
        {"no program",
         {postgres.data, postgres.folder.filePath(u"bin/postgres"_s)},
         ServiceKind::postgresql,
         unverified},
        {"data of the other engine", {maria.data, postgres.program}, ServiceKind::postgresql, noPostgres},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        EXPECT_EQ(
            test::outcome([&] { ExternalDatabaseImportSource::validateRecoveryPaths(c.source, c.kind); }),
            c.failure);
    }
}

TEST(ExternalDatabaseImportSource, MatchesTheEngineReleaseWithTheInstallation)
{
    const Installation postgres(ServiceKind::postgresql, u"postgres"_s, u"16.4"_s);
    const Installation mysql(ServiceKind::mysql, u"mysqld"_s, u"8.0.36"_s);
    ExternalDatabaseConnection twoParts = mysql.connection(3306);
    twoParts.versionHint = u"8.0"_s;
    ExternalDatabaseConnection threeParts = mysql.connection(3306);
    threeParts.versionHint = u"8.0.35"_s;
    const QString otherMajor =
        u"The original PostgreSQL engine does not match this data directory. KIV will not "
        u"open it with a different major version."_s;
    struct Case
    {
        const char *label;
        QString release;
        ExternalDatabaseConnection connection;
        QString data;
        QString failure;
    };
    const Case cases[] = {
        {"16 with a line break against 16.4", u"16.4"_s, postgres.connection(5432), postgres.data, u"ok"_s},
        {"17.0 against 16", u"17.0"_s, postgres.connection(5432), postgres.data, otherMajor},
        {"no PG_VERSION", u"16.4"_s, postgres.connection(5432), mysql.data, otherMajor},
        {"a line KIV cannot copy", u"9.6.24"_s, postgres.connection(5432), postgres.data,
         u"KIV cannot copy PostgreSQL 9 yet. Use this existing server directly, or migrate with the database "
         u"vendor’s tools."_s},
        {"two-part hint is not compared", u"8.0.36"_s, twoParts, mysql.data, u"ok"_s},
        {"three-part hint differs", u"8.0.36"_s, threeParts, mysql.data,
         u"The original MySQL engine no longer matches this installation. Restore its 8.0.35 engine before "
         u"importing. KIV will not upgrade or modify the original data."_s},
        {"MariaDB engine on a MySQL installation", u"11.4.2-MariaDB"_s, mysql.connection(3306), mysql.data,
         u"The detected server engine differs from the selected connection. Correct the engine before copying."_s},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        EXPECT_EQ(test::outcome([&] {
                      ExternalDatabaseImportSource::validateEngineRelease(c.release, c.connection, c.data);
                  }),
                  c.failure);
    }
}

TEST(ExternalDatabaseImportSource, DigestFollowsEveryChangeAndRefusesWhatCannotBeCopied)
{
    const Installation postgres(ServiceKind::postgresql, u"postgres"_s, u"16.4"_s);
    const CancellationToken cancel;
    const QString first = ExternalDatabaseImportSource::snapshotDigest(postgres.data, cancel);
    EXPECT_EQ(first.size(), 64);
    EXPECT_EQ(first, first.toLower());
    EXPECT_EQ(ExternalDatabaseImportSource::snapshotDigest(postgres.data, cancel), first);

    // Same size, new contents: the change time still moves.
    write(postgres.data + u"/base/1/1259"_s, QByteArray(64, 'w'));
    const QString second = ExternalDatabaseImportSource::snapshotDigest(postgres.data, cancel);
    EXPECT_NE(second, first);

    // Four entries: PG_VERSION, base, base/1 and base/1/1259.
    const auto entries = ExternalDatabaseImportSource::snapshotFingerprint(postgres.data, cancel, 4);
    EXPECT_EQ(entries.size(), 4u);
    EXPECT_TRUE(entries.contains(postgres.data + u"/base/1/1259"_s));
    write(postgres.data + u"/extra"_s, "1");
    EXPECT_EQ(
        test::outcome([&] { ExternalDatabaseImportSource::snapshotFingerprint(postgres.data, cancel, 4); }),
        u"This installation is too large for an automatic stopped-server import. Start it and use a logical "
        u"copy instead."_s);

    QFile::link(u"/etc/hostname"_s, postgres.data + u"/base/link"_s);
    EXPECT_EQ(test::outcome([&] { ExternalDatabaseImportSource::snapshotDigest(postgres.data, cancel); }),
              u"The original database contains linked or external files. Use a logical copy from its running "
              u"server."_s);
    EXPECT_EQ(test::outcome([&] {
                  ExternalDatabaseImportSource::snapshotDigest(postgres.folder.filePath(u"none"_s), cancel);
              }),
              u"The database files could not be inspected."_s);
}

TEST(ExternalDatabaseImportSource, SnapshotCopiesTheDataWithItsPermissions)
{
    const Installation postgres(ServiceKind::postgresql, u"postgres"_s, u"16.4"_s);
    QFile::setPermissions(postgres.data + u"/PG_VERSION"_s, QFile::ReadOwner);
    QTemporaryDir snapshots;
    const QString destination = snapshots.filePath(u"A"_s);
    const QString digest = syncWait(ExternalDatabaseImportSource::makeSnapshot(postgres.data, destination));
    EXPECT_EQ(digest, ExternalDatabaseImportSource::snapshotDigest(postgres.data, {}));
    struct stat status = {};
    ASSERT_EQ(::stat(QFile::encodeName(destination).constData(), &status), 0);
    EXPECT_EQ(status.st_mode & 0777, 0700u);
    ASSERT_EQ(::stat(QFile::encodeName(destination + u"/data/PG_VERSION"_s).constData(), &status), 0);
    EXPECT_EQ(status.st_mode & 0777, 0400u);
    QFile copied(destination + u"/data/base/1/1259"_s);
    ASSERT_TRUE(copied.open(QIODevice::ReadOnly));
    EXPECT_EQ(copied.readAll(), QByteArray(64, 'r'));
}

TEST(ExternalDatabaseImportSource, SnapshotOfLinkedDataLeavesNoFolderBehind)
{
    const Installation postgres(ServiceKind::postgresql, u"postgres"_s, u"16.4"_s);
    QFile::link(u"/etc/hostname"_s, postgres.data + u"/base/link"_s);
    QTemporaryDir snapshots;
    const QString destination = snapshots.filePath(u"A"_s);
    EXPECT_EQ(
        test::outcome(
            [&] { syncWait(ExternalDatabaseImportSource::makeSnapshot(postgres.data, destination)); }),
        u"This service uses linked or external data files. Use the database vendor's backup tools to copy "
        u"them safely; KIV did not open or change those files."_s);
    EXPECT_FALSE(QFileInfo::exists(destination));
}

TEST(ExternalDatabaseImportSource, SnapshotOfDataChangingDuringTheCopyIsRemoved)
{
    const Installation postgres(ServiceKind::postgresql, u"postgres"_s, u"16.4"_s);
    // A writer that keeps changing one file, as a server that was not really stopped would.
    std::atomic<bool> writing = true;
    const QString changing = postgres.data + u"/base/1/1259"_s;
    std::thread writer([&writing, changing] {
        while (writing) {
            QFile file(changing);
            if (file.open(QIODevice::Append)) {
                file.write("x");
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    });
    QTemporaryDir snapshots;
    const QString destination = snapshots.filePath(u"A"_s);
    const QString failure = test::outcome(
        [&] { syncWait(ExternalDatabaseImportSource::makeSnapshot(postgres.data, destination)); });
    writing = false;
    writer.join();
    EXPECT_EQ(failure,
              u"The original database changed while its snapshot was copied. Stop its server and retry. KIV "
              u"has left the original data untouched."_s);
    EXPECT_FALSE(QFileInfo::exists(destination));
}

TEST(ExternalDatabaseImportSource, SnapshotDigestGoesStaleWhenTheOriginalChanges)
{
    const Installation postgres(ServiceKind::postgresql, u"postgres"_s, u"16.4"_s);
    ExternalDatabaseConnection connection = postgres.connection(5432);
    syncWait(ExternalDatabaseImportSource::validateSnapshotStillCurrent(
        connection)); // no digest: nothing to check
    connection.recoverySource->snapshotFingerprint =
        ExternalDatabaseImportSource::snapshotDigest(postgres.data, {});
    syncWait(ExternalDatabaseImportSource::validateSnapshotStillCurrent(connection));
    write(postgres.data + u"/base/1/1260"_s, "new");
    EXPECT_EQ(
        test::outcome(
            [&] { syncWait(ExternalDatabaseImportSource::validateSnapshotStillCurrent(connection)); }),
        u"The original database started or changed after its private snapshot was prepared. Review this "
        u"installation again to import its latest data. KIV left the original untouched."_s);
}

TEST(ExternalDatabaseImportSource, RequiresTheInstallationToBeStopped)
{
    const Installation postgres(ServiceKind::postgresql, u"postgres"_s, u"16.4"_s);
    const int port = test::freeLoopbackPort();
    syncWait(ExternalDatabaseImportSource::requireStopped(postgres.connection(port)));

    QTcpServer listener;
    ASSERT_TRUE(listener.listen(QHostAddress::LocalHost, static_cast<quint16>(port)));
    EXPECT_EQ(
        test::outcome(
            [&] { syncWait(ExternalDatabaseImportSource::requireStopped(postgres.connection(port))); }),
        u"Port %1 is still in use. Stop Ruru’s database services, quit that app, and choose Done, Continue "
        u"again. KIV will keep this same port."_s.arg(port));
    listener.close();

    QProcess holder;
    holder.setWorkingDirectory(postgres.data);
    holder.start(u"/bin/sleep"_s, {u"30"_s});
    ASSERT_TRUE(holder.waitForStarted());
    EXPECT_EQ(
        test::outcome(
            [&] { syncWait(ExternalDatabaseImportSource::requireStopped(postgres.connection(port))); }),
        u"Old Postgres is still running. Stop this database service in Ruru, quit Ruru, then choose Done, "
        u"Continue. KIV will keep port %1."_s.arg(port));
    holder.kill();
    holder.waitForFinished();

    ExternalDatabaseConnection located = postgres.connection(port);
    located.recoverySource.reset();
    EXPECT_EQ(
        test::outcome([&] { syncWait(ExternalDatabaseImportSource::requireStopped(located)); }),
        u"KIV could not locate Old Postgres’s original data folder and engine. This installation cannot be "
        u"handed over automatically. Use its vendor’s logical backup tools to migrate it."_s);
}

TEST(ExternalDatabaseImportSource, StoppedServerWithoutInstallationDetailsCannotBePrepared)
{
    QTemporaryDir sockets;
    // A regular file where the server's socket would be does not make the server live.
    write(sockets.filePath(u".s.PGSQL.5433"_s), {});
    const QString refusal =
        u"Ruru’s PostgreSQL is stopped and its data folder or original engine could not be "
        u"located. Start that server once, then retry. KIV will automatically use a free port "
        u"for its independent copy."_s;
    for (const std::optional<QString> &socket : {std::optional<QString>(), std::optional(sockets.path())}) {
        SCOPED_TRACE(socket.value_or(u"TCP"_s).toStdString());
        const int port = socket ? 5433 : test::freeLoopbackPort();
        const ExternalDatabaseConnection connection =
            ExternalDatabaseConnection::make(QUuid::createUuid(), u"Old Postgres"_s, ServiceKind::postgresql,
                                             u"127.0.0.1"_s, port, socket, u"shop"_s, u"shop"_s, u"Ruru"_s);
        ExternalDatabaseClient::Context context{sockets.path(), {}};
        EXPECT_EQ(test::outcome([&] {
                      syncWait(ExternalDatabaseImportSource::prepare(connection, u"secret"_s, context));
                  }),
                  refusal);
    }
}

/// Copies left by earlier runs go at the next start; a recovery log stays for the user to read,
/// and a copy a server still has open stays for that server. Only KIV's own names are swept, and
/// never through a link.
TEST(ExternalDatabaseImportSource, SweepRemovesLeftoverCopiesButKeepsLogsAndCopiesInUse)
{
    QTemporaryDir root;
    const QString snapshots = root.filePath(u"database-imports/source-snapshots"_s);
    const auto snapshot = [&] {
        return snapshots + u'/' + QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper();
    };
    const QString failed = snapshot();
    const QString unstarted = snapshot();
    const QString served = snapshot();
    const QString linked = snapshot();
    const QString lowerCase = snapshots + u'/' + QUuid::createUuid().toString(QUuid::WithoutBraces).toLower();
    const QString mine = snapshots + u"/Mine"_s;
    write(failed + u"/data/ibdata1"_s, "rows");
    write(failed + u"/recovery.log"_s, "refused");
    write(unstarted + u"/data/ibdata1"_s, "rows");
    write(served + u"/data/ibdata1"_s, "rows");
    write(served + u"/recovery.log"_s, "ready");
    write(lowerCase + u"/data/ibdata1"_s, "rows");
    write(mine + u"/data/ibdata1"_s, "rows");
    QTemporaryDir elsewhere;
    write(elsewhere.filePath(u"data/ibdata1"_s), "rows");
    ASSERT_TRUE(QFile::link(elsewhere.path(), linked));
    // A stale record beside a copy: its process is long gone.
    write(
        unstarted + u".server.json"_s,
        R"({"pid": 999999, "program": "\/usr\/sbin\/mariadbd", "startMicroseconds": 0, "startSeconds": 1})");
    QProcess server;
    server.start(u"sh"_s,
                 {u"-c"_s, u"exec 3<\"$0\"; echo open; exec sleep 600"_s, served + u"/data/ibdata1"_s});
    ASSERT_TRUE(server.waitForReadyRead(10'000));

    EXPECT_TRUE(syncWait(ExternalDatabaseImportSource::sweepLeftoverSnapshots(root.path())).empty());
    EXPECT_FALSE(QFileInfo::exists(failed + u"/data"_s));
    EXPECT_TRUE(QFileInfo::exists(failed + u"/recovery.log"_s));
    EXPECT_FALSE(QFileInfo::exists(unstarted));
    EXPECT_FALSE(QFileInfo::exists(unstarted + u".server.json"_s));
    EXPECT_TRUE(QFileInfo::exists(served + u"/data/ibdata1"_s));
    EXPECT_TRUE(QFileInfo::exists(lowerCase + u"/data/ibdata1"_s));
    EXPECT_TRUE(QFileInfo::exists(mine + u"/data/ibdata1"_s));
    EXPECT_TRUE(QFileInfo(linked).isSymLink());
    EXPECT_TRUE(QFileInfo::exists(elsewhere.filePath(u"data/ibdata1"_s)));
    server.kill();
    server.waitForFinished(10'000);

    // Nothing to sweep is no failure.
    EXPECT_TRUE(syncWait(ExternalDatabaseImportSource::sweepLeftoverSnapshots(root.filePath(u"elsewhere"_s)))
                    .empty());
}

} // namespace
} // namespace kiv
