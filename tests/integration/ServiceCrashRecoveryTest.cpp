// The app killed at chosen points of a real MariaDB and PostgreSQL first start, and while their
// servers run with rows written: killed alone (as the out-of-memory killer ends it) or with every
// process below it (as a power cut ends them). Started again as a user would after the crash, the
// service starts with its rows and no server outlives the last stop, as root (where the servers
// run as the service account) and as an ordinary user.

#include <signal.h>

#include <algorithm>
#include <optional>

#include <nlohmann/json.hpp>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QScopeGuard>
#include <QTemporaryDir>
#include <QUuid>

#include <gtest/gtest.h>

#include "core/control/ControlRouter.h"
#include "core/control/ControlServer.h"
#include "core/foundation/OwnedCommandChildren.h"
#include "core/foundation/ProcessRunner.h"
#include "core/foundation/StoredJson.h"
#include "core/foundation/SyncWait.h"
#include "core/services/engines/ServiceEngineSource.h"
#include "core/services/instances/ServiceDatabaseCredentials.h"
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
using Kill = test::KilledServiceStart::Kill;

QString fullName()
{
    const testing::TestInfo *info = testing::UnitTest::GetInstance()->current_test_info();
    return QString::fromUtf8(info->test_suite_name()) + u'.' + QString::fromUtf8(info->name());
}

QString table(ServiceKind kind)
{
    return kind == ServiceKind::postgresql ? u"kept"_s : u"crash.kept"_s;
}

/// Statements that commit three rows before the kill.
QStringList rowsWritten(ServiceKind kind)
{
    QStringList statements;
    if (kind != ServiceKind::postgresql) {
        statements << u"CREATE DATABASE crash"_s;
    }
    return statements << u"CREATE TABLE "_s + table(kind) + u" (n int)"_s
                      << u"INSERT INTO "_s + table(kind) + u" VALUES (1), (2), (3)"_s;
}

/// One kill of the app: where (a file of the operation that has appeared) and how.
struct Point
{
    const char *label;
    std::function<bool(const QString &folder, test::KilledServiceStart &app)> reached;
    Kill kill;
};

class ServiceCrashRecovery : public testing::Test
{
protected:
    ServiceCrashRecovery()
    {
        if (test::KilledServiceStart::appSide()) {
            // The run as the app is given its data root and origin; folders of its own would
            // outlive its kill, with a copy of every package in them.
            return;
        }
        m_dataRoot.emplace();
        m_served.emplace();
        m_origin.emplace(m_served->path());
        m_key.emplace();
        std::vector<PrebuiltServiceDownload::Package> packages;
        for (const Fixture::EnginePackage *engine : {&Fixture::mariaDB(), &Fixture::postgreSQL()}) {
            Fixture::publish(*m_origin, *engine);
            packages.push_back(engine->package);
        }
        Fixture::publishCatalogue(*m_origin, *m_key, packages);
        m_engines = std::make_unique<PackagedServiceEngines>(
            m_dataRoot->path(),
            PrebuiltServiceDownload::Configuration{.origin = m_origin->origin(),
                                                   .publicKey = m_key->publicKey()},
            m_origin->sessionConfiguration());
        reopen();
    }
    ~ServiceCrashRecovery() override
    {
        if (m_manager) {
            test::awaitWithin(m_manager->stopAll(), std::chrono::seconds(60));
        }
    }

    /// The registry as a new launch of the app builds it.
    void reopen()
    {
        m_manager =
            std::make_unique<ServiceManager>(ServiceManager::Context{.root = DataRoot(m_dataRoot->path()),
                                                                     .engines = m_engines.get(),
                                                                     .ports = test::servicePortsOfItsOwn()});
    }
    ServiceInstance added(ServiceKind kind, const QString &version)
    {
        return test::awaitWithin(m_manager->add(kind, QString(), test::freeLoopbackPort(), version, false));
    }
    /// The answer of the instance's own client to `statement`, trimmed; "failed: …" when it fails.
    QString query(const ServiceInstance &instance, const QString &statement)
    {
        ProcessRunner::Request request{
            .executable = m_clients.at(instance.kind), .timeout = 30, .outputLimit = 100'000};
        if (instance.kind == ServiceKind::postgresql) {
            request.arguments = {u"-X"_s, u"-tAc"_s, statement};
            request.environment = {{u"PGHOST"_s, u"127.0.0.1"_s},
                                   {u"PGPORT"_s, QString::number(instance.port)},
                                   {u"PGUSER"_s, instance.managedUsername},
                                   {u"PGDATABASE"_s, u"postgres"_s}};
        } else {
            request.arguments =
                ServiceDatabaseCredentials::mysqlArguments(instance, DataRoot(m_dataRoot->path()));
            request.arguments << u"--batch"_s << u"--skip-column-names"_s << u"--execute="_s + statement;
        }
        const ProcessResult result = syncWait(ProcessRunner::run(std::move(request), {}));
        return result.exitCode == 0 ? result.stdout.trimmed() : u"failed: "_s + result.stderr;
    }
    void install(ServiceKind kind, const QString &version)
    {
        test::awaitWithin(m_manager->install(kind, version), std::chrono::seconds(300));
    }

    /// For each point: a new instance whose first start runs in an app that is killed there; the
    /// next start must bring it up with what was written before the kill, and leave nothing
    /// running once stopped.
    void recoversAtEachPoint(ServiceKind kind, const QString &version, const std::vector<Point> &points)
    {
        install(kind, version);
        for (const Point &point : points) {
            SCOPED_TRACE(point.label);
            const ServiceInstance instance = added(kind, version);
            const QString folder = m_manager->directory(instance);
            const std::optional<QString> client = m_manager->clientExecutable(instance);
            ASSERT_TRUE(client);
            m_clients[kind] = *client;
            // One app runs on a data root at a time.
            m_manager.reset();
            bool wroteRows = false;
            {
                test::KilledServiceStart app(fullName(), m_dataRoot->path(), m_origin->origin(),
                                             m_key->publicKey(), instance.id);
                const bool killed = app.killWhen(
                    [&] {
                        if (!point.reached(folder, app)) {
                            return false;
                        }
                        if (app.hasStarted()) {
                            for (const QString &statement : rowsWritten(kind)) {
                                EXPECT_FALSE(query(instance, statement).startsWith(u"failed"_s));
                            }
                            wroteRows = true;
                        }
                        return true;
                    },
                    point.kill);
                ASSERT_TRUE(killed) << "the point never came:\n" << app.output().toStdString();
            }
            if (point.kill == Kill::appAlone) {
                // Told to shut down when their app died, also after a change of user; an
                // initialiser finishes its work.
                EXPECT_TRUE(test::waitUntil([&] { return test::processesWorkingIn(folder).empty(); },
                                            std::chrono::seconds(60)))
                    << "a server outlived the app that started it";
            }
            reopen();
            test::awaitWithin(m_manager->start(instance), std::chrono::seconds(180));
            const ServiceStatus status = m_manager->status(instance.id);
            ASSERT_TRUE(status.isRunning()) << status.message.toStdString() << "\n"
                                            << m_manager->logs(instance).toStdString();
            EXPECT_EQ(query(instance, u"SELECT 1"_s), u"1"_s);
            if (wroteRows) {
                EXPECT_EQ(query(instance, u"SELECT count(*) FROM "_s + table(kind)), u"3"_s);
            }
            test::awaitWithin(m_manager->stop(instance), std::chrono::seconds(60));
            EXPECT_TRUE(test::waitUntil([&] { return test::processesWorkingIn(folder).empty(); },
                                        std::chrono::seconds(30)))
                << "a server outlived the crash and the last stop";
            EXPECT_EQ(QDir(folder).entryList({u".data-staging-*"_s}, QDir::Dirs | QDir::Hidden),
                      QStringList());
            EXPECT_FALSE(QFile::exists(ServiceServerRecord::path(folder)));
        }
    }

    std::optional<test::TemporaryDataRoot> m_dataRoot;
    std::optional<QTemporaryDir> m_served;
    std::optional<test::LoopbackPackageOrigin> m_origin;
    std::optional<test::TestSigningKey> m_key;
    std::unique_ptr<PackagedServiceEngines> m_engines;
    std::unique_ptr<ServiceManager> m_manager;
    std::map<ServiceKind, QString> m_clients;
};

/// The server of the start runs, on whatever folder.
bool serverRecorded(const QString &folder, test::KilledServiceStart &)
{
    return QFile::exists(ServiceServerRecord::path(folder));
}

bool started(const QString &, test::KilledServiceStart &app)
{
    return app.hasStarted();
}

TEST_F(ServiceCrashRecovery, MariaDBKilledDuringItsFirstStartOrWhileRunningStartsAgainWithItsRows)
{
    if (test::KilledServiceStart::runAsApp()) {
        return;
    }
    recoversAtEachPoint(ServiceKind::mariaDB, u"Default"_s,
                        {{"initialiser wrote the system schema's folder",
                          [](const QString &folder, test::KilledServiceStart &) {
                              return test::dataEntryExists(folder, u"mysql"_s);
                          },
                          Kill::wholeTree},
                         {"initialiser wrote the InnoDB system file",
                          [](const QString &folder, test::KilledServiceStart &) {
                              return test::dataEntryExists(folder, u"ibdata1"_s);
                          },
                          Kill::appAlone},
                         {"first server running", serverRecorded, Kill::wholeTree},
                         {"running with rows written", started, Kill::appAlone}});
    if (test::isRoot()) {
        EXPECT_EQ(test::rerunCurrentTestAsNobody(), 0);
    }
}

TEST_F(ServiceCrashRecovery, PostgreSQLKilledDuringItsFirstStartOrWhileRunningStartsAgainWithItsRows)
{
    if (test::KilledServiceStart::runAsApp()) {
        return;
    }
    recoversAtEachPoint(ServiceKind::postgresql, Fixture::postgreSQL().package.compatibilityLine,
                        {{"initialiser wrote the version file",
                          [](const QString &folder, test::KilledServiceStart &) {
                              return test::dataEntryExists(folder, u"PG_VERSION"_s);
                          },
                          Kill::wholeTree},
                         {"initialiser wrote the shared catalogue",
                          [](const QString &folder, test::KilledServiceStart &) {
                              return test::dataEntryExists(folder, u"global/pg_filenode.map"_s);
                          },
                          Kill::appAlone},
                         {"first server running", serverRecorded, Kill::appAlone},
                         {"running with rows written", started, Kill::appAlone}});
    if (test::isRoot()) {
        EXPECT_EQ(test::rerunCurrentTestAsNobody(), 0);
    }
}

/// A process the test starts for a case and ends afterwards, whatever the case did to it.
class Bystander
{
public:
    /// `program` with `arguments` in `directory`; as `nobody` when `asNobody` (root only).
    Bystander(const QString &program, const QStringList &arguments, const QString &directory, bool asNobody)
    {
        m_process.setWorkingDirectory(directory);
        if (asNobody) {
            m_process.start(u"/usr/bin/setpriv"_s, QStringList{u"--reuid=65534"_s, u"--regid=65534"_s,
                                                               u"--clear-groups"_s, u"--"_s, program} +
                                                       arguments);
        } else {
            m_process.start(program, arguments);
        }
        m_started = m_process.waitForStarted();
        m_pid = static_cast<std::int32_t>(m_process.processId());
        // setpriv hands over to the program: the number is kept, the program and user change.
        test::waitUntil(
            [&] {
                return QFileInfo(u"/proc/%1/exe"_s.arg(m_process.processId())).symLinkTarget() ==
                       QFileInfo(program).canonicalFilePath();
            },
            std::chrono::seconds(5));
    }
    ~Bystander()
    {
        // A shell's child holds what the shell holds; an ended process has no children of its own.
        if (m_process.state() != QProcess::NotRunning && m_pid > 1) {
            for (const OwnedCommandChildren::Identity &child : OwnedCommandChildren::snapshot(m_pid)) {
                child.signalIfAlive(SIGKILL);
            }
        }
        m_process.kill();
        m_process.waitForFinished();
    }
    Bystander(const Bystander &) = delete;
    Bystander &operator=(const Bystander &) = delete;

    bool started() const { return m_started; }
    qint64 pid() const { return m_pid; }
    OwnedCommandChildren::Identity identity() const
    {
        return OwnedCommandChildren::processEntry(static_cast<std::int32_t>(pid()))->identity;
    }
    bool alive() { return m_process.state() == QProcess::Running && !m_process.waitForFinished(200); }

private:
    QProcess m_process;
    bool m_started = false;
    std::int32_t m_pid = 0;
};

/// A copy of `source` called `name` in `folder`, which everyone may run.
QString programCopy(const QString &folder, const QString &source, const QString &name)
{
    const QString copy = folder + u'/' + name;
    QFile::copy(source, copy);
    QFile::setPermissions(copy, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner |
                                    QFileDevice::ReadOther | QFileDevice::ExeOther | QFileDevice::ReadGroup |
                                    QFileDevice::ExeGroup);
    return copy;
}

QString anyStagingName()
{
    return u".data-staging-"_s + QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper();
}

// What a killed first start left beside the data folder is removed at the next start, but only
// KIV's own: a link named like a leftover is left alone with what it points to, and of the
// processes near a leftover only one that shows itself as its initialiser (the engine's own
// program, KIV's user, working in it) is ended. A process that merely names the folder lives on;
// one that works inside it, a program named like the engine among them, keeps the folder and
// refuses the start with a sentence naming it.
TEST_F(ServiceCrashRecovery, ALeftoverStagingFolderGoesWithoutTouchingLinksOrProcessesThatAreNotKIVs)
{
    const QString version = Fixture::postgreSQL().package.compatibilityLine;
    install(ServiceKind::postgresql, version);
    const ServiceInstance instance = added(ServiceKind::postgresql, version);
    const QString folder = m_manager->directory(instance);
    QTemporaryDir outside;
    ASSERT_TRUE(QDir().mkpath(outside.filePath(u"v1/sub"_s)) && QDir().mkpath(outside.filePath(u"v2"_s)));
    const QStringList userFiles{u"v1/a.txt"_s, u"v1/sub/b.txt"_s, u"v2/c.txt"_s};
    for (const QString &file : userFiles) {
        QFile written(outside.filePath(file));
        ASSERT_TRUE(written.open(QIODevice::WriteOnly) && written.write("mine") == 4);
    }
    const QStringList links{folder + u"/.data-staging-EVIL"_s, folder + u'/' + anyStagingName()};
    ASSERT_TRUE(QFile::link(outside.filePath(u"v1"_s), links[0]));
    ASSERT_TRUE(QFile::link(outside.filePath(u"v2"_s), links[1]));
    const QString leftover = folder + u'/' + anyStagingName();
    ASSERT_TRUE(QDir().mkpath(leftover));
    QTemporaryDir programs;
    QFile::setPermissions(programs.path(), QFileDevice::ReadOwner | QFileDevice::WriteOwner |
                                               QFileDevice::ExeOwner | QFileDevice::ReadOther |
                                               QFileDevice::ExeOther);
    const QString shell = programCopy(programs.path(), u"/bin/sh"_s, u"sh"_s);
    const QString looping = u"sleep 300; :"_s;
    {
        Bystander naming(shell, {u"-c"_s, looping, u"sh"_s, leftover}, u"/"_s, false);
        std::optional<Bystander> othersNaming;
        if (test::isRoot()) {
            othersNaming.emplace(shell, QStringList{u"-c"_s, looping, u"sh"_s, leftover}, u"/"_s, true);
        }
        ASSERT_TRUE(naming.started());

        test::awaitWithin(m_manager->start(instance), std::chrono::seconds(180));
        ASSERT_TRUE(m_manager->status(instance.id).isRunning())
            << m_manager->status(instance.id).message.toStdString();
        for (const QString &file : userFiles) {
            EXPECT_TRUE(QFile::exists(outside.filePath(file))) << file.toStdString();
        }
        for (const QString &link : links) {
            EXPECT_TRUE(QFileInfo(link).isSymLink()) << link.toStdString();
        }
        EXPECT_FALSE(QFileInfo::exists(leftover));
        EXPECT_TRUE(naming.alive());
        if (othersNaming) {
            EXPECT_TRUE(othersNaming->alive());
        }
        test::awaitWithin(m_manager->stop(instance), std::chrono::seconds(60));
    }

    const QString held = folder + u'/' + anyStagingName();
    ASSERT_TRUE(QDir().mkpath(held));
    const QString lookAlike = programCopy(programs.path(), u"/bin/sleep"_s, u"postgres"_s);
    struct Holder
    {
        const char *label;
        QString program;
        QStringList arguments;
        bool asNobody;
    };
    const Holder holders[] = {{"a shell", shell, {u"-c"_s, looping}, false},
                              {"another user's shell", shell, {u"-c"_s, looping}, true},
                              {"a program named like the engine", lookAlike, {u"300"_s}, false}};
    for (const Holder &holder : holders) {
        if (holder.asNobody && !test::isRoot()) {
            continue;
        }
        SCOPED_TRACE(holder.label);
        Bystander inside(holder.program, holder.arguments, held, holder.asNobody);
        ASSERT_TRUE(inside.started());
        test::awaitWithin(m_manager->start(instance), std::chrono::seconds(60));
        const QString message = m_manager->status(instance.id).message;
        EXPECT_EQ(message,
                  u"Another process (PID %1, %2) is using a folder that an unfinished first start of "
                  u"this service left behind. KIV left that process and the folder untouched. Stop it, "
                  u"then try again."_s.arg(inside.pid())
                      .arg(QFileInfo(holder.program).fileName()));
        EXPECT_TRUE(inside.alive());
        EXPECT_TRUE(QFileInfo(held).isDir());
    }
    test::awaitWithin(m_manager->start(instance), std::chrono::seconds(60));
    EXPECT_TRUE(m_manager->status(instance.id).isRunning())
        << m_manager->status(instance.id).message.toStdString();
    EXPECT_FALSE(QFileInfo::exists(held));
    test::awaitWithin(m_manager->stop(instance), std::chrono::seconds(60));
    if (test::isRoot()) {
        EXPECT_EQ(test::rerunCurrentTestAsNobody(), 0);
    }
}

// The record of the server an earlier run started names a process by its number and start time,
// but only a process that also shows itself as that server (the engine's program, run as KIV's
// user or the service account, working on the instance's folder) is stopped. Any other is left
// alone: the start goes on, or is refused with its sentence while that process holds the data.
TEST_F(ServiceCrashRecovery, ARecordNamingAProcessThatIsNotTheServerKIVLaunchedGetsNoSignal)
{
    install(ServiceKind::mariaDB, u"Default"_s);
    QTemporaryDir programs;
    QFile::setPermissions(programs.path(), QFileDevice::ReadOwner | QFileDevice::WriteOwner |
                                               QFileDevice::ExeOwner | QFileDevice::ReadOther |
                                               QFileDevice::ExeOther);
    const QString shells = programs.filePath(u"shell"_s);
    ASSERT_TRUE(QDir().mkpath(shells));
    QFile::setPermissions(shells, QFile::permissions(programs.path()));
    const QString namedLikeTheServer = programCopy(shells, u"/bin/sh"_s, u"mariadbd"_s);
    const QString looping = u"sleep 300; :"_s;
    QTemporaryDir elsewhere;
    const QString inUse =
        u"Another process (PID %1) is using this service’s data directory, possibly on a different port. KIV "
        u"left that process and its data untouched. Stop it in the app that started it, then try again."_s;
    struct Case
    {
        const char *label;
        bool rootOnly;
        bool sameStart;
        bool inData; ///< works in the data folder, which keeps the start refused
        bool asNobody;
        bool serverName;
    };
    const Case cases[] = {
        {"a reused number", false, false, true, false, false},
        {"another program of KIV's user on the data folder", false, true, true, false, false},
        {"the server's name on another data folder", false, true, false, false, true},
        {"the server's name, another user, on the data folder", true, true, true, true, true},
        {"the server's name, KIV's user, on the data folder", false, true, true, false, true},
    };
    for (const Case &each : cases) {
        if (each.rootOnly && !test::isRoot()) {
            continue;
        }
        SCOPED_TRACE(each.label);
        const ServiceInstance instance = added(ServiceKind::mariaDB, u"Default"_s);
        const QString folder = m_manager->directory(instance);
        const QString data = folder + u"/data"_s;
        ASSERT_TRUE(QDir().mkpath(data));
        // In the data folder the program itself waits there (a shell's child would hold it too);
        // elsewhere a shell named like the server names a data folder of its own.
        const QString program = each.inData ? programCopy(programs.path(), u"/bin/sleep"_s,
                                                          each.serverName ? u"mariadbd"_s : u"sleep"_s)
                                            : namedLikeTheServer;
        const QStringList arguments =
            each.inData ? QStringList{u"300"_s}
                        : QStringList{u"-c"_s, looping, u"mariadbd"_s, u"--datadir="_s + elsewhere.path()};
        Bystander other(program, arguments, each.inData ? data : elsewhere.path(), each.asNobody);
        ASSERT_TRUE(other.started());
        OwnedCommandChildren::Identity named = other.identity();
        if (!each.sameStart) {
            named.seconds -= 1;
        }
        ServiceServerRecord::write(folder, {.process = named, .dataFolder = data});

        test::awaitWithin(m_manager->start(instance), std::chrono::seconds(180));
        const ServiceStatus status = m_manager->status(instance.id);
        if (each.inData) {
            EXPECT_EQ(status.message, inUse.arg(other.pid()));
        } else {
            EXPECT_TRUE(status.isRunning()) << status.message.toStdString();
        }
        EXPECT_TRUE(other.alive());
        test::awaitWithin(m_manager->stop(instance), std::chrono::seconds(60));
    }
    if (test::isRoot()) {
        EXPECT_EQ(test::rerunCurrentTestAsNobody(), 0);
    }
}

// A server that an earlier, killed run of KIV left running and that no longer answers (stopped
// here) is still KIV's own: the next start, asked for with the real `kiv`, says on standard error
// what it waits for while it waits (once, though the launch's own pass waits for it too), then
// ends that server and starts the service.
TEST_F(ServiceCrashRecovery, AHungServerThatAKilledRunLeftIsEndedByTheNextStart)
{
    if (test::KilledServiceStart::runAsApp()) {
        return;
    }
    const QString version = Fixture::postgreSQL().package.compatibilityLine;
    install(ServiceKind::postgresql, version);
    const ServiceInstance instance = added(ServiceKind::postgresql, version);
    const QString folder = m_manager->directory(instance);
    m_manager.reset();
    std::optional<OwnedCommandChildren::Identity> server;
    {
        test::KilledServiceStart app(fullName(), m_dataRoot->path(), m_origin->origin(), m_key->publicKey(),
                                     instance.id);
        const bool killed = app.killWhen(
            [&] {
                if (!app.hasStarted()) {
                    return false;
                }
                const std::optional<ServiceServerRecord> record = ServiceServerRecord::read(folder);
                if (record && record->process.signalIfAlive(SIGSTOP)) {
                    server = record->process;
                }
                return true;
            },
            Kill::appAlone);
        ASSERT_TRUE(killed) << app.output().toStdString();
    }
    ASSERT_TRUE(server);
    reopen();
    ControlRouter router(nullptr, nullptr, m_manager.get(), nullptr, nullptr);
    ControlServer control(m_dataRoot->path(), true);
    control.start(
        [&router](front::ControlRequest request, CancellationToken cancel, ControlServer::Notes notes) {
            return router.handle(std::move(request), std::move(cancel), std::move(notes));
        });
    QStringList sentences;
    QObject::connect(m_manager.get(), &ServiceManager::startWaiting,
                     [&](const QUuid &waiter, const QString &sentence) {
                         if (waiter == instance.id) {
                             sentences << sentence;
                         }
                     });
    // The launch's own pass over leftovers is under way when the start is asked for: both wait
    // for the same server, and each wait is said once.
    QCoro::Task<> automatic = m_manager->startAutomatically();
    QProcess kiv;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(u"KIV_HOME"_s, m_dataRoot->path());
    kiv.setProcessEnvironment(environment);
    kiv.start(test::runnable(QStringLiteral(KIV_FRONT_PROGRAM)), {u"service"_s, u"start"_s, instance.name});
    const QString waiting = u"Waiting up to 30 seconds for the PostgreSQL server (PID "_s +
                            QString::number(server->pid) +
                            u") that an earlier run of KIV left running to stop.\n"_s;
    QByteArray said;
    // Said while the start still waits for the hung server: before the reply, not with it.
    EXPECT_TRUE(test::waitUntil(
        [&] {
            said += kiv.readAllStandardError();
            return said.startsWith(waiting.toUtf8()) || kiv.state() == QProcess::NotRunning;
        },
        std::chrono::seconds(60)));
    EXPECT_EQ(QString::fromUtf8(said), waiting);
    EXPECT_EQ(kiv.state(), QProcess::Running);
    EXPECT_TRUE(server->isAlive());
    ASSERT_TRUE(
        test::waitUntil([&] { return kiv.state() == QProcess::NotRunning; }, std::chrono::seconds(120)));
    test::awaitWithin(std::move(automatic), std::chrono::seconds(60));
    said += kiv.readAllStandardError();
    const QString ending = u"The PostgreSQL server (PID "_s + QString::number(server->pid) +
                           u") did not stop within 30 seconds; KIV is ending it."_s;
    EXPECT_EQ(QString::fromUtf8(said), waiting + ending + u'\n');
    EXPECT_EQ(sentences, (QStringList{waiting.trimmed(), ending}));
    EXPECT_EQ(QString::fromUtf8(kiv.readAllStandardOutput()), instance.name + u": Running\n"_s);
    EXPECT_EQ(kiv.exitCode(), 0);
    QCoro::waitFor(control.shutdown());
    EXPECT_TRUE(m_manager->status(instance.id).isRunning())
        << m_manager->status(instance.id).message.toStdString();
    EXPECT_FALSE(server->isAlive());
    test::awaitWithin(m_manager->stop(instance), std::chrono::seconds(60));
    if (server->isAlive()) {
        server->signalIfAlive(SIGKILL);
    }
    if (test::isRoot()) {
        const QString fullClient =
            QFileInfo(QStringLiteral(KIV_FRONT_PROGRAM)).absolutePath() + u"/kiv-cli-full"_s;
        EXPECT_EQ(test::rerunCurrentTestAsNobody({QStringLiteral(KIV_FRONT_PROGRAM), fullClient}), 0);
    }
}

// A site's database whose creation a kill cut short goes at the next launch, and with it the
// server the killed app left on it, even one that ignores its stop (MariaDB ignores a SIGTERM
// that comes within about 80 ms of its start; stopped here, it ignores every one). A launch that
// quits before that server has ended keeps the service saved for the launch after, or kills the
// server on its way out once it has asked it to stop; the server of a folder that an earlier KIV
// had already taken off the list is ended as well.
TEST_F(ServiceCrashRecovery, AKilledCreationsServerThatIgnoresItsStopIsEndedByTheLaunchAfter)
{
    if (test::KilledServiceStart::runAsApp()) {
        return;
    }
    install(ServiceKind::mariaDB, u"Default"_s);
    const QString registry = DataRoot(m_dataRoot->path()).servicesRegistry();
    struct Case
    {
        const char *label;
        bool quitWhileWaiting; ///< the second launch quits once it asked the server to stop
        bool takenOffTheList;  ///< an earlier KIV's second launch took it off services.json at once
    };
    const Case cases[] = {{"the second launch quits at once", false, false},
                          {"the second launch quits while it waits for the server", true, false},
                          {"an earlier KIV took it off the list and quit", false, true}};
    for (const Case &each : cases) {
        SCOPED_TRACE(each.label);
        if (!m_manager) {
            reopen();
        }
        const ServiceInstance instance =
            m_manager->create(ServiceKind::mariaDB, u"Blog · WordPress"_s, test::freeLoopbackPort(),
                              u"Default"_s, true, u"kiv"_s, ServiceManager::InstanceData::unfinishedCreation);
        const QString folder = m_manager->directory(instance);
        const QString id = StoredJson::uuid(instance.id);
        m_manager.reset();
        std::optional<OwnedCommandChildren::Identity> server;
        {
            test::KilledServiceStart app(fullName(), m_dataRoot->path(), m_origin->origin(),
                                         m_key->publicKey(), instance.id);
            const bool killed = app.killWhen(
                [&] {
                    if (!app.hasStarted()) {
                        return false;
                    }
                    const std::optional<ServiceServerRecord> record = ServiceServerRecord::read(folder);
                    if (record && record->process.signalIfAlive(SIGSTOP)) {
                        server = record->process;
                    }
                    return true;
                },
                Kill::appAlone);
            ASSERT_TRUE(killed) << app.output().toStdString();
        }
        ASSERT_TRUE(server);
        const auto ended = qScopeGuard([&] { server->signalIfAlive(SIGKILL); });

        if (each.takenOffTheList) {
            nlohmann::json listed = nlohmann::json::parse(test::readFile(registry).toStdString());
            listed.erase(std::remove_if(listed.begin(), listed.end(),
                                        [&](const nlohmann::json &entry) {
                                            return entry.at("id").get<std::string>() == id.toStdString();
                                        }),
                         listed.end());
            test::writeFile(registry, QByteArray::fromStdString(listed.dump()), 0600);
            reopen();
            EXPECT_TRUE(m_manager->dropUnfinishedCopies().empty());
            test::awaitWithin(m_manager->removeUnfinishedFolders(), std::chrono::seconds(120));
            EXPECT_FALSE(server->isAlive()) << "the server of a folder no longer listed outlived the launch";
            EXPECT_FALSE(QFileInfo::exists(folder));
            continue;
        }
        reopen();
        ASSERT_EQ(m_manager->dropUnfinishedCopies().size(), 1U);
        EXPECT_TRUE(m_manager->instances().empty());
        bool asked = false;
        QObject::connect(
            m_manager.get(), &ServiceManager::startWaiting,
            [&](const QUuid &waiter, const QString &) { asked = asked || waiter == instance.id; });
        QCoro::Task<> removing = m_manager->removeUnfinishedFolders();
        if (each.quitWhileWaiting) {
            ASSERT_TRUE(test::waitUntil([&] { return asked; }, std::chrono::seconds(60)));
        }
        m_manager.reset();
        if (each.quitWhileWaiting) {
            EXPECT_FALSE(server->isAlive()) << "the server outlived the launch that had asked it to stop";
        }
        EXPECT_TRUE(test::readFile(registry).contains(id.toUtf8())) << "forgotten before its folder went";

        reopen();
        EXPECT_EQ(m_manager->dropUnfinishedCopies().size(), 1U);
        test::awaitWithin(m_manager->removeUnfinishedFolders(), std::chrono::seconds(120));
        EXPECT_FALSE(server->isAlive()) << "the server outlived the launch after";
        const QStringList left = test::processesWorkingIn(m_dataRoot->path());
        EXPECT_TRUE(left.isEmpty()) << left.join(u'\n').toStdString();
        EXPECT_FALSE(QFileInfo::exists(folder));
        EXPECT_FALSE(test::readFile(registry).contains(id.toUtf8()));
        EXPECT_FALSE(ServiceManager::portIsOpen(instance.port));
    }
    if (test::isRoot()) {
        EXPECT_EQ(test::rerunCurrentTestAsNobody(), 0);
    }
}

// A server that runs but never answers fails its start after the readiness limit; the failure
// ends it and what it started, so nothing keeps the port or the data folder afterwards.
TEST_F(ServiceCrashRecovery, AStartThatNeverBecomesReadyEndsTheServerItLaunched)
{
    const QString version = Fixture::postgreSQL().package.compatibilityLine;
    install(ServiceKind::postgresql, version);
    const ServiceInstance instance = added(ServiceKind::postgresql, version);
    test::awaitWithin(m_manager->start(instance), std::chrono::seconds(180));
    ASSERT_TRUE(m_manager->status(instance.id).isRunning())
        << m_manager->status(instance.id).message.toStdString();
    test::awaitWithin(m_manager->stop(instance), std::chrono::seconds(60));
    const QString folder = m_manager->directory(instance);
    // The shared catalogue's map is gone: the server comes up and then fails every session.
    ASSERT_TRUE(QFile::remove(folder + u"/data/global/pg_filenode.map"_s));

    test::awaitWithin(m_manager->start(instance), std::chrono::seconds(120));
    const ServiceStatus status = m_manager->status(instance.id);
    EXPECT_EQ(status, ServiceStatus::failed(
                          u"PostgreSQL did not become ready within 25 seconds. Open its log for details."_s));
    const QStringList left = test::processesWorkingIn(folder);
    EXPECT_TRUE(left.isEmpty()) << "a server of the failed start still runs:\n"
                                << left.join(u'\n').toStdString() << "\n"
                                << m_manager->logs(instance).right(3'000).toStdString();
    EXPECT_FALSE(ServiceManager::portIsOpen(instance.port));
}

} // namespace
} // namespace kiv
