// Whole copies from Debian's PostgreSQL 15, started outside KIV, into managed instances started
// from a signed engine package. PostgreSQL refuses to run as root, so these tests run as nobody.
#include <sys/stat.h>

#include <cstdio>
#include <functional>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include "PackagedPostgresRegistry.h"
#include "RealDatabaseServers.h"
#include "core/externaldb/copy/ExternalDatabaseCopyManager.h"
#include "core/externaldb/copy/ExternalDatabaseCopySource.h"
#include "core/externaldb/copy/ExternalDatabaseCopyTarget.h"
#include "core/foundation/DataRoot.h"
#include "core/foundation/StoredJson.h"
#include "core/foundation/SyncWait.h"
#include "core/services/engines/ServiceEngineSource.h"
#include "core/services/instances/UnfinishedServiceCopy.h"
#include "core/services/processes/ServiceServerRecord.h"
#include "core/services/registry/ServiceManager.h"
#include "package-kit/LoopbackPackageOrigin.h"
#include "package-kit/ServicePackageFixture.h"
#include "package-kit/TestSigningKey.h"
#include "support/EventWait.h"
#include "support/KilledServiceStart.h"
#include "support/LoopbackPorts.h"
#include "support/TestEnvironment.h"
#include "support/Unprivileged.h"

namespace kiv {
namespace {

using namespace Qt::StringLiterals;
namespace Fixture = test::ServicePackageFixture;

const QString postgresPrograms = u"/usr/lib/postgresql/15/bin/"_s;
const QStringList databases{u"alpha"_s, u"beta"_s, u"gamma"_s};

QByteArray contents(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("<missing>");
}

mode_t modeOf(const QString &path)
{
    struct stat status = {};
    ::lstat(QFile::encodeName(path).constData(), &status);
    return status.st_mode & 07777;
}

ExternalDatabaseConnection sourceConnection(int port)
{
    return ExternalDatabaseConnection::make(QUuid::createUuid(), u"Other Postgres"_s, ServiceKind::postgresql,
                                            u"127.0.0.1"_s, port, std::nullopt, u"shop"_s, u"shop"_s,
                                            u"Other"_s);
}

/// A PostgreSQL server outside KIV holding three pgbench databases owned by "shop", and a
/// registry over a temporary data root whose engines come from a signed package on loopback.
class CopyScene : public test::PackagedPostgresRegistry
{
public:
    CopyScene()
    {
        if (!m_source.isReady()) {
            ADD_FAILURE() << "the source server did not start";
            return;
        }
        for (const QString &name : databases) {
            if (!m_source.run(u"CREATE DATABASE "_s + name + u" OWNER shop"_s) ||
                !shop({postgresPrograms + u"pgbench"_s, u"-i"_s, u"-s"_s, u"1"_s, u"-q"_s}, name)) {
                return;
            }
        }
        copies = std::make_unique<ExternalDatabaseCopyManager>(services.get(), configuration());
        m_ready = true;
    }
    ~CopyScene() { close(); }

    /// The registry and the copies as a new launch of the app builds them.
    void reopen()
    {
        PackagedPostgresRegistry::reopen();
        copies = std::make_unique<ExternalDatabaseCopyManager>(services.get(), configuration());
    }
    /// Stops what the registry runs and lets go of the data root, for an app of its own.
    void close()
    {
        copies.reset();
        PackagedPostgresRegistry::close();
    }

    bool isReady() const { return m_ready; }
    ExternalDatabaseConnection connection() const { return sourceConnection(m_source.port()); }
    /// Runs a client program of the source as "shop" in `database`; the program must succeed.
    bool shop(QStringList command, const QString &database) const
    {
        QProcess program;
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(u"PGPASSWORD"_s, test::awkwardPassword());
        program.setProcessEnvironment(environment);
        command << u"-h"_s << u"127.0.0.1"_s << u"-p"_s << QString::number(m_source.port()) << u"-U"_s
                << u"shop"_s << database;
        program.start(command.front(), command.mid(1));
        if (!program.waitForFinished(120'000) || program.exitCode() != 0) {
            ADD_FAILURE() << command.front().toStdString() << ": "
                          << program.readAllStandardError().toStdString();
            return false;
        }
        return true;
    }

private:
    test::RealPostgres m_source;
    bool m_ready = false;

public:
    std::unique_ptr<ExternalDatabaseCopyManager> copies;
};

// Unsorted on purpose: the review sorts the selection.
const QStringList selection{u"gamma"_s, u"alpha"_s, u"beta"_s};

ExternalDatabaseCopyReview reviewed(CopyScene &scene)
{
    return test::awaitWithin(scene.copies->review(scene.connection(), test::awkwardPassword(), selection,
                                                  u"Copied Postgres"_s, test::freeLoopbackPort(), {}, false,
                                                  false),
                             std::chrono::minutes(5));
}

TEST(ExternalDatabaseCopyRunWithServers, ThreePgbenchDatabasesArriveWithEqualCountsInAnAutostartingInstance)
{
    if (test::isRoot()) {
        EXPECT_EQ(test::rerunCurrentTestAsNobody(), 0);
        return;
    }
    CopyScene scene;
    ASSERT_TRUE(scene.isReady());
    // Relations a copy does not count: a materialized view never populated, and a temporary table
    // of another session, held open for the whole copy.
    ASSERT_TRUE(
        scene.shop({postgresPrograms + u"psql"_s, u"-c"_s,
                    u"CREATE MATERIALIZED VIEW idle AS SELECT aid FROM pgbench_accounts WITH NO DATA"_s},
                   u"alpha"_s));
    QTemporaryDir markers;
    const QString holding = markers.filePath(u"holding"_s);
    QProcess otherSession;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(u"PGPASSWORD"_s, test::awkwardPassword());
    otherSession.setProcessEnvironment(environment);
    otherSession.start(postgresPrograms + u"psql"_s,
                       {u"-v"_s, u"ON_ERROR_STOP=1"_s, u"-h"_s, u"127.0.0.1"_s, u"-p"_s,
                        QString::number(scene.connection().port), u"-U"_s, u"shop"_s, u"beta"_s});
    otherSession.write(
        ("CREATE TEMPORARY TABLE scratch AS SELECT 1 AS id;\n\\! touch " + holding + "\n").toUtf8());
    ASSERT_TRUE(test::waitUntil([&holding] { return QFileInfo::exists(holding); }, std::chrono::seconds(60)))
        << otherSession.readAllStandardError().toStdString();

    const ExternalDatabaseCopyReview review = reviewed(scene);
    EXPECT_EQ(review.databases, databases);
    EXPECT_EQ(review.destinationVersion, u"15"_s);
    EXPECT_TRUE(review.sourceVersion.startsWith(u"15."_s)) << review.sourceVersion.toStdString();
    EXPECT_EQ(
        review.warnings,
        (QStringList{u"Pause applications, queue workers, scheduled jobs, and schema changes until copying "
                     u"finishes. KIV keeps the source server running."_s,
                     u"KIV retains a private logical backup for recovery. The original databases are left "
                     u"in place."_s}));
    EXPECT_FALSE(review.accountFingerprint);
    EXPECT_FALSE(scene.copies->isBusy());
    EXPECT_TRUE(scene.services->instances().empty());

    std::vector<double> progress;
    QObject::connect(scene.copies.get(), &ExternalDatabaseCopyManager::stateChanged, [&] {
        if (scene.copies->progress() && (progress.empty() || progress.back() != *scene.copies->progress())) {
            progress.push_back(*scene.copies->progress());
        }
    });
    // While the data comes in, the new instance is marked unfinished, so a crash never leaves it
    // passing for a copy.
    ServiceManager *services = scene.services.get();
    bool markedWhileCopying = false;
    const test::TriggerWhen copying([&scene] { return scene.copies->operation().startsWith(u"Copying "_s); },
                                    [services, &markedWhileCopying] {
                                        markedWhileCopying =
                                            services->instances().size() == 1 &&
                                            UnfinishedServiceCopy::isMarked(
                                                services->directory(services->instances()[0]));
                                    });
    const ServiceInstance copied = test::awaitWithin(
        scene.copies->copy(review, test::awkwardPassword(), true), std::chrono::minutes(10));
    EXPECT_TRUE(copying.fired());
    EXPECT_TRUE(markedWhileCopying);
    EXPECT_FALSE(UnfinishedServiceCopy::isMarked(scene.services->directory(copied)));
    EXPECT_TRUE(copied.autoStart);
    EXPECT_EQ(copied.port, review.destinationPort);
    EXPECT_TRUE(scene.services->status(copied.id).isRunning());
    EXPECT_FALSE(scene.services->isMaintaining(copied));
    EXPECT_FALSE(scene.copies->isBusy());
    EXPECT_EQ(scene.copies->operation(), QString());
    EXPECT_FALSE(scene.copies->progress());
    ASSERT_EQ(progress.size(), 4u);
    EXPECT_DOUBLE_EQ(progress[0], 0.1);
    EXPECT_NEAR(progress[1], 0.3333, 0.0001);
    EXPECT_NEAR(progress[2], 0.5667, 0.0001);
    EXPECT_DOUBLE_EQ(progress[3], 0.9);

    // Every table arrived with its rows.
    const ExternalDatabaseCopyTarget target{copied, *scene.services->executable(copied),
                                            DataRoot(scene.dataRoot())};
    const std::vector<ExternalDatabaseCopyTable> destination = test::awaitWithin(target.inventory(databases));
    const std::vector<ExternalDatabaseCopyTable> source =
        test::awaitWithin(ExternalDatabaseCopySource::inventory(scene.connection(), test::awkwardPassword(),
                                                                databases, scene.context(), {}));
    EXPECT_EQ(destination, source);
    int accounts = 0;
    for (const ExternalDatabaseCopyTable &table : destination) {
        if (table.table == u"pgbench_accounts"_s) {
            EXPECT_EQ(table.count, 100'000);
            ++accounts;
        }
    }
    EXPECT_EQ(accounts, 3);
    EXPECT_EQ(test::awaitWithin(
                  target.query(u"SELECT relispopulated FROM pg_class WHERE relname='idle'"_s, u"alpha"_s)),
              u"f"_s);
    otherSession.closeWriteChannel();
    EXPECT_TRUE(otherSession.waitForFinished(30'000));

    const QString recovery = scene.dataRoot() + u"/database-imports/"_s + StoredJson::uuid(review.id);
    EXPECT_EQ(scene.copies->recoveryDirectory(), recovery);
    EXPECT_EQ(modeOf(recovery), 0700u);
    const QString notes = QString::fromUtf8(contents(recovery + u"/recovery.txt"_s));
    EXPECT_TRUE(notes.startsWith(u"KIV database copy\nSource: PostgreSQL "_s + review.sourceVersion +
                                 u"\nDestination service: "_s + StoredJson::uuid(copied.id) +
                                 u"\nDatabases: alpha, beta, gamma\n"_s))
        << notes.toStdString();
    EXPECT_TRUE(notes.endsWith(u"\nStatus: verified and running.\n"_s)) << notes.toStdString();
    EXPECT_EQ(modeOf(recovery + u"/recovery.txt"_s), 0600u);
    for (int index = 0; index < 3; ++index) {
        const QString archive = recovery + u"/database-"_s + QString::number(index) + u".dump"_s;
        EXPECT_EQ(modeOf(archive), 0600u) << archive.toStdString();
        EXPECT_TRUE(contents(archive).startsWith("PGDMP"));
    }
    EXPECT_FALSE(QFileInfo::exists(recovery + u"/database-3.dump"_s));
}

TEST(ExternalDatabaseCopyRunWithServers, AnInsertDuringTheExportRemovesTheNewInstanceAndItsFolder)
{
    if (test::isRoot()) {
        EXPECT_EQ(test::rerunCurrentTestAsNobody(), 0);
        return;
    }
    CopyScene scene;
    ASSERT_TRUE(scene.isReady());
    const ExternalDatabaseCopyReview review = reviewed(scene);

    // While the second database is copied, a writer that was not paused adds a row to the first.
    ExternalDatabaseCopyManager *copies = scene.copies.get();
    const test::TriggerWhen writer([copies] { return copies->operation().startsWith(u"Copying beta"_s); },
                                   [&scene] {
                                       scene.shop({postgresPrograms + u"psql"_s, u"-c"_s,
                                                   u"INSERT INTO pgbench_history (tid, bid, aid, delta) "
                                                   u"VALUES (1, 1, 1, 5)"_s},
                                                  u"alpha"_s);
                                   });
    EXPECT_EQ(
        test::awaitOutcome(scene.copies->copy(review, test::awkwardPassword(), true),
                           std::chrono::minutes(10)),
        u"The source changed while copying. Pause its applications and jobs, then try again. The original "
        u"is unchanged and recovery files were retained."_s);
    EXPECT_TRUE(writer.fired());

    EXPECT_TRUE(scene.services->instances().empty());
    EXPECT_FALSE(scene.copies->isBusy());
    EXPECT_FALSE(ServiceManager::portIsOpen(review.destinationPort));
    const QString recovery = scene.dataRoot() + u"/database-imports/"_s + StoredJson::uuid(review.id);
    EXPECT_EQ(scene.copies->recoveryDirectory(), recovery);
    const QStringList notes = QString::fromUtf8(contents(recovery + u"/recovery.txt"_s)).split(u'\n');
    ASSERT_EQ(notes.size(), 6) << notes.join(u'\n').toStdString(); // five lines, each ended
    EXPECT_FALSE(notes.contains(u"Status: verified and running."_s));
    const QString instance = notes[2].section(u": "_s, 1);
    const QString folder = scene.dataRoot() + u"/services/"_s + instance;
    EXPECT_FALSE(instance.isEmpty());
    EXPECT_FALSE(QFileInfo::exists(folder)) << folder.toStdString();
    EXPECT_TRUE(QFileInfo::exists(recovery + u"/database-2.dump"_s));
}

constexpr const char *sourcePortVariable = "KIV_TEST_KILLED_COPY_SOURCE_PORT";
constexpr const char *destinationPortVariable = "KIV_TEST_KILLED_COPY_DESTINATION_PORT";

/// In the program run as the app: reviews and copies the source the environment names into the
/// data root, then waits to be killed. True there.
bool copiesAsApp()
{
    const std::optional<test::KilledServiceStart::AppSide> side = test::KilledServiceStart::appSide();
    if (!side) {
        return false;
    }
    PackagedServiceEngines engines(side->root, side->engines);
    ServiceManager services(ServiceManager::Context{
        .root = DataRoot(side->root), .engines = &engines, .ports = test::servicePortsOfItsOwn()});
    ExternalDatabaseCopyManager copies(&services, side->engines);
    try {
        const ExternalDatabaseCopyReview review =
            syncWait(copies.review(sourceConnection(qEnvironmentVariableIntValue(sourcePortVariable)),
                                   test::awkwardPassword(), selection, u"Copied Postgres"_s,
                                   qEnvironmentVariableIntValue(destinationPortVariable), {}, false, false));
        syncWait(copies.copy(review, test::awkwardPassword(), true));
        std::printf("copied\n");
    } catch (const std::exception &error) {
        std::printf("failed: %s\n", error.what());
    }
    std::fflush(stdout);
    test::KilledServiceStart::waitToBeKilled();
    return true;
}

QString fullName()
{
    const testing::TestInfo *info = testing::UnitTest::GetInstance()->current_test_info();
    return QString::fromUtf8(info->test_suite_name()) + u'.' + QString::fromUtf8(info->name());
}

/// The folder of the one instance under the data root, once there is one.
QString instanceFolder(const QString &root)
{
    const QStringList folders = QDir(root + u"/services"_s).entryList(QDir::Dirs | QDir::NoDotAndDotDot);
    return folders.isEmpty() ? QString() : root + u"/services/"_s + folders.first();
}

/// Whether the backup of the database at `index` has data in it: that database is being copied
/// (the only recovery folder is the copy's own).
bool backupGrowing(const QString &root, int index)
{
    const QStringList imports =
        QDir(root + u"/database-imports"_s).entryList(QDir::Dirs | QDir::NoDotAndDotDot);
    return !imports.isEmpty() && QFileInfo(root + u"/database-imports/"_s + imports.first() +
                                           u"/database-"_s + QString::number(index) + u".dump"_s)
                                         .size() > 0;
}

// The app killed at points of a copy, from its registration to its last database: the next launch
// drops the half copy from the list (once: the launch after it finds nothing more), deletes its
// folder, and leaves no server of it running and the source untouched.
TEST(ExternalDatabaseCopyRunWithServers, ACopyCutShortByACrashIsRemovedAtTheNextLaunch)
{
    if (copiesAsApp()) {
        return;
    }
    if (test::isRoot()) {
        EXPECT_EQ(test::rerunCurrentTestAsNobody(), 0);
        return;
    }
    using Kill = test::KilledServiceStart::Kill;
    CopyScene scene;
    ASSERT_TRUE(scene.isReady());
    test::awaitWithin(scene.services->install(ServiceKind::postgresql, u"15"_s), std::chrono::minutes(5));
    const std::vector<ExternalDatabaseCopyTable> before =
        test::awaitWithin(ExternalDatabaseCopySource::inventory(scene.connection(), test::awkwardPassword(),
                                                                databases, scene.context(), {}));
    const QString root = scene.dataRoot();
    struct Point
    {
        const char *label;
        std::function<bool()> reached;
        Kill kill;
    };
    const Point points[] = {
        {"registered",
         [&] { return test::readFile(DataRoot(root).servicesRegistry()).contains("Copied Postgres"); },
         Kill::wholeTree},
        {"its server running",
         [&] {
             const QString folder = instanceFolder(root);
             return !folder.isEmpty() && QFileInfo::exists(ServiceServerRecord::path(folder));
         },
         Kill::appAlone},
        {"the second database coming in", [&] { return backupGrowing(root, 1); }, Kill::appAlone},
        {"the last database coming in", [&] { return backupGrowing(root, 2); }, Kill::wholeTree},
    };
    for (const Point &point : points) {
        SCOPED_TRACE(point.label);
        scene.close();
        // The recovery folders of earlier points stay by design; each point watches its own.
        ASSERT_TRUE(QDir(root + u"/database-imports"_s).removeRecursively());
        const quint16 port = test::freeLoopbackPort();
        QString folder;
        // The killed app's runtime folder: what its crash leaves there goes with this test.
        QTemporaryDir session;
        {
            test::KilledServiceStart app(fullName(), root, scene.configuration().origin,
                                         scene.configuration().publicKey, {});
            app.setVariable(QString::fromLatin1(sourcePortVariable),
                            QString::number(scene.connection().port));
            app.setVariable(QString::fromLatin1(destinationPortVariable), QString::number(port));
            app.setVariable(u"XDG_RUNTIME_DIR"_s, session.path());
            const bool killed = app.killWhen(
                [&] {
                    folder = instanceFolder(root);
                    return point.reached();
                },
                point.kill);
            ASSERT_TRUE(killed) << "the point never came:\n" << app.output().toStdString();
            EXPECT_FALSE(app.output().contains(u"copied"_s)) << "killed after the copy had finished";
        }
        ASSERT_FALSE(folder.isEmpty());
        // A credential folder of a client the kill cut short stays, open to its owner alone.
        for (const QFileInfo &left :
             QDir(session.path()).entryInfoList({u"KIV-Database-*"_s}, QDir::AllEntries | QDir::Hidden)) {
            EXPECT_TRUE(left.isDir() && (left.permissions() & 0x0077) == QFileDevice::Permissions())
                << left.fileName().toStdString();
        }

        scene.reopen();
        EXPECT_EQ(scene.services->dropUnfinishedCopies(),
                  (std::vector<ServiceManager::DroppedInstance>{
                      {.name = u"Copied Postgres"_s, .work = UnfinishedServiceCopy::Work::copy}}));
        test::awaitWithin(scene.services->removeUnfinishedFolders(), std::chrono::minutes(2));
        EXPECT_TRUE(scene.services->instances().empty());
        EXPECT_FALSE(QFileInfo::exists(folder)) << "the half copy's folder is left";
        const QStringList left = test::processesWorkingIn(root + u"/services"_s);
        EXPECT_TRUE(left.isEmpty()) << left.join(u'\n').toStdString();
        EXPECT_FALSE(ServiceManager::portIsOpen(port));
        scene.reopen();
        EXPECT_TRUE(scene.services->dropUnfinishedCopies().empty()) << "dropped once";
    }
    EXPECT_EQ(test::awaitWithin(ExternalDatabaseCopySource::inventory(
                  scene.connection(), test::awkwardPassword(), databases, scene.context(), {})),
              before);
}

} // namespace
} // namespace kiv
