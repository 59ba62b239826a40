#include "core/serving/SiteOwnedProcess.h"

#include <dirent.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <optional>
#include <system_error>
#include <vector>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include "core/foundation/OwnedCommandChildren.h"
#include "core/foundation/SyncWait.h"
#include "core/serving/OwnedProcessRecord.h"
#include "support/EventWait.h"
#include "support/TestEnvironment.h"

namespace kiv {
namespace {

using test::waitUntil;

const QString shell = QStringLiteral("/bin/sh");

struct Finished
{
    std::optional<std::int32_t> status;
    QString outputAtExit;
};

/// Starts `script` under sh with its log in `folder` and records the exit as it is reported.
void startScript(SiteOwnedProcess &process, const QString &script, const QString &logPath, Finished &finished,
                 const EnvironmentMap &environment = {}, const std::set<QString> &removing = {})
{
    process.setOnExit([&process, &finished](std::int32_t status) {
        finished.status = status;
        finished.outputAtExit = process.output();
    });
    process.start({shell, {QStringLiteral("-c"), script}, std::nullopt, environment, removing, logPath});
}

QByteArray readAll(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

/// Process ids a script wrote into `path`, one a line, once `count` of them are there.
std::vector<pid_t> waitForPids(const QString &path, std::size_t count)
{
    std::vector<pid_t> pids;
    waitUntil([&] {
        pids.clear();
        for (const QByteArray &line : readAll(path).split('\n')) {
            if (!line.trimmed().isEmpty()) {
                pids.push_back(static_cast<pid_t>(line.trimmed().toInt()));
            }
        }
        return pids.size() >= count;
    });
    return pids;
}

bool isAlive(pid_t pid)
{
    const auto entry = OwnedCommandChildren::processEntry(pid);
    return entry && !entry->isZombie();
}

int openDescriptorCount()
{
    return static_cast<int>(
        QDir(QStringLiteral("/proc/self/fd")).entryList(QDir::NoDotAndDotDot | QDir::AllEntries).size());
}

class SiteOwnedProcessTest : public testing::Test
{
protected:
    test::TemporaryDataRoot root;
    QTemporaryDir folder;
    QString logPath = folder.filePath(QStringLiteral("logs/sites/site.log"));
};

TEST_F(SiteOwnedProcessTest, GivenVariablesWinOverRemovedOnesAndRemovedOnesAreGone)
{
    test::ScopedEnvironmentVariable both("KIV_TEST_BOTH", QStringLiteral("app"));
    test::ScopedEnvironmentVariable removed("KIV_TEST_REMOVED", QStringLiteral("app"));
    SiteOwnedProcess process;
    Finished finished;
    startScript(process,
                QStringLiteral("echo \"both=${KIV_TEST_BOTH-unset} removed=${KIV_TEST_REMOVED-unset}\""),
                logPath, finished, {{QStringLiteral("KIV_TEST_BOTH"), QStringLiteral("given")}},
                {QStringLiteral("KIV_TEST_BOTH"), QStringLiteral("KIV_TEST_REMOVED")});
    ASSERT_TRUE(waitUntil([&] { return finished.status.has_value(); }));
    EXPECT_EQ(*finished.status, 0);
    EXPECT_EQ(finished.outputAtExit, QStringLiteral("both=given removed=unset\n"));
}

TEST_F(SiteOwnedProcessTest, EveryRunAppendsItsBytesUnchangedToAPrivateLog)
{
    // Invalid UTF-8 goes to the log byte for byte; the tail and the callback get replacements.
    for (const char *script : {"printf 'first\\377\\n'", "echo second >&2"}) {
        SiteOwnedProcess process;
        Finished finished;
        QStringList chunks;
        process.setOnOutput([&chunks](const QString &chunk) { chunks.append(chunk); });
        startScript(process, QString::fromLatin1(script), logPath, finished);
        ASSERT_TRUE(waitUntil([&] { return finished.status.has_value(); }));
        EXPECT_EQ(chunks.join(QString()), process.output());
        if (std::string(script).starts_with("printf")) {
            EXPECT_EQ(process.output(), QStringLiteral("first\uFFFD\n"));
        }
        process.stop();
    }
    EXPECT_EQ(readAll(logPath), QByteArray("first\xff\nsecond\n"));
    struct stat info = {};
    ASSERT_EQ(stat(QFile::encodeName(logPath).constData(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    ASSERT_EQ(stat(QFile::encodeName(folder.filePath(QStringLiteral("logs"))).constData(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0700u);
}

TEST_F(SiteOwnedProcessTest, AFailedStartLeavesNothingRunningOrOpen)
{
    test::writeFile(folder.filePath(QStringLiteral("a-file")), "x");
    QDir().mkpath(folder.filePath(QStringLiteral("a-folder")));
    struct Case
    {
        const char *label;
        QString executable;
        QString log;
        bool logCreated;
    };
    const Case cases[] = {
        {"log folder is a file", shell, folder.filePath(QStringLiteral("a-file/site.log")), false},
        {"log is a folder", shell, folder.filePath(QStringLiteral("a-folder")), false},
        {"missing program", folder.filePath(QStringLiteral("no-such-program")), logPath, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        const int descriptorsBefore = openDescriptorCount();
        SiteOwnedProcess process;
        EXPECT_ANY_THROW(process.start({c.executable, {}, std::nullopt, {}, {}, c.log}));
        EXPECT_FALSE(process.isRunning());
        EXPECT_EQ(openDescriptorCount(), descriptorsBefore);
        if (c.logCreated) {
            EXPECT_TRUE(QFileInfo::exists(c.log));
            EXPECT_EQ(QFileInfo(c.log).size(), 0);
        }
        process.stop();
        EXPECT_FALSE(SiteOwnedProcess::hasPendingStops());
    }
}

TEST_F(SiteOwnedProcessTest, AFailedStartNamesWhatIsMissing)
{
    const QString missingFolder = folder.filePath(QStringLiteral("gone"));
    const QString missingProgram = folder.filePath(QStringLiteral("no-such-program"));
    const std::pair<SiteOwnedProcess::Launch, QString> cases[] = {
        {{QStringLiteral("/bin/sleep"), {QStringLiteral("1")}, missingFolder, {}, {}, logPath},
         missingFolder},
        {{missingProgram, {}, folder.path(), {}, {}, logPath}, missingProgram},
    };
    for (const auto &[launch, named] : cases) {
        SCOPED_TRACE(named.toStdString());
        SiteOwnedProcess process;
        try {
            process.start(launch);
            ADD_FAILURE() << "started";
        } catch (const std::system_error &error) {
            EXPECT_EQ(error.code().value(), ENOENT);
            EXPECT_TRUE(QString::fromStdString(error.what()).startsWith(named + QStringLiteral(": ")))
                << error.what();
        }
    }
}

TEST_F(SiteOwnedProcessTest, TheTailKeepsTheLastCharactersNotCodeUnits)
{
    // 70,000 characters of two code units each (e and a combining acute accent).
    QString written;
    for (int index = 0; index < 70'000; ++index) {
        written += index % 2 == 0 ? QStringLiteral("e\u0301") : QStringLiteral("a\u0301");
    }
    const QString input = folder.filePath(QStringLiteral("output.txt"));
    test::writeFile(input, written.toUtf8());
    SiteOwnedProcess process;
    Finished finished;
    startScript(process, QStringLiteral("cat '%1'").arg(input), logPath, finished);
    ASSERT_TRUE(waitUntil([&] { return finished.status.has_value(); }));
    const QString output = process.output();
    EXPECT_EQ(output.size(), 2 * SiteOwnedProcess::outputTailLength);
    EXPECT_TRUE(output == written.right(2 * SiteOwnedProcess::outputTailLength))
        << output.left(8).toStdString();
}

TEST_F(SiteOwnedProcessTest, TheExitIsReportedAfterTheLastOutputWithTheCodeOrSignal)
{
    struct Case
    {
        const char *script;
        std::int32_t status;
        QString output;
    };
    const Case cases[] = {
        {"echo bye; exit 3", 3, QStringLiteral("bye\n")},
        {"echo killed; kill -9 $$", SIGKILL, QStringLiteral("killed\n")},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.script);
        SiteOwnedProcess process;
        Finished finished;
        startScript(process, QString::fromLatin1(c.script), logPath, finished);
        ASSERT_TRUE(waitUntil([&] { return finished.status.has_value(); }));
        EXPECT_EQ(*finished.status, c.status);
        EXPECT_EQ(finished.outputAtExit, c.output);
        EXPECT_FALSE(process.isRunning());
        process.stop();
        EXPECT_FALSE(SiteOwnedProcess::hasPendingStops());
    }
}

TEST_F(SiteOwnedProcessTest, AnOwnerMayStopAndDropTheObjectFromItsExitReport)
{
    auto process = std::make_unique<SiteOwnedProcess>();
    std::optional<std::int32_t> reported;
    pid_t program = 0;
    process->setOnExit([&](std::int32_t status) {
        reported = status;
        program = *process->processId();
        process->stop();
        process.reset();
    });
    process->start({shell, {QStringLiteral("-c"), QStringLiteral("exit 4")}, std::nullopt, {}, {}, logPath});
    ASSERT_TRUE(waitUntil([&] { return reported.has_value(); }));
    EXPECT_EQ(*reported, 4);
    EXPECT_FALSE(SiteOwnedProcess::hasPendingStops());
    EXPECT_TRUE(waitUntil([&] { return !OwnedCommandChildren::processEntry(program).has_value(); }))
        << "the ended program was reaped";
}

TEST_F(SiteOwnedProcessTest, StoppingAnIdleObjectDoesNothing)
{
    SiteOwnedProcess process;
    process.stop();
    process.stop();
    EXPECT_FALSE(SiteOwnedProcess::hasPendingStops());
    EXPECT_FALSE(process.processId().has_value());
}

TEST_F(SiteOwnedProcessTest, StopTakesTheWholeTreeIncludingDoubleForkedAndDaemonisedDescendants)
{
    // The program ignores TERM; below it a double-forked grandchild that ignores TERM and a
    // forked descendant in a session of its own, both orphaned at once.
    const QString pids = folder.filePath(QStringLiteral("pids"));
    const QString script =
        QStringLiteral("trap '' TERM; "
                       "( ( trap '' TERM; exec sh -c 'echo $$ >> %1; exec sleep 300' ) & ); "
                       "setsid -f sh -c 'echo $$ >> %1; exec sleep 300'; "
                       "echo ready; while :; do sleep 1; done")
            .arg(pids);
    SiteOwnedProcess process;
    Finished finished;
    startScript(process, script, logPath, finished);
    const std::vector<pid_t> descendants = waitForPids(pids, 2);
    ASSERT_EQ(descendants.size(), 2u);
    ASSERT_TRUE(waitUntil([&] { return process.output().contains(QStringLiteral("ready")); }));
    const pid_t program = *process.processId();

    process.stop();
    EXPECT_TRUE(SiteOwnedProcess::hasPendingStops());
    EXPECT_TRUE(isAlive(program)) << "TERM is ignored, so the program must still run during the grace period";
    syncWait(SiteOwnedProcess::waitForPendingStops());

    EXPECT_FALSE(SiteOwnedProcess::hasPendingStops());
    EXPECT_FALSE(isAlive(program));
    EXPECT_FALSE(OwnedCommandChildren::processEntry(program).has_value()) << "the program was not reaped";
    for (const pid_t pid : descendants) {
        EXPECT_FALSE(isAlive(pid)) << pid;
    }
    EXPECT_FALSE(finished.status.has_value()) << "no exit report after stop";
}

TEST_F(SiteOwnedProcessTest, AnEndedProgramTakesWhatItLeftBehindBeforeItsEndIsReported)
{
    // A child that ignores TERM and a descendant in a session of its own outlive the program, which
    // ends once both have written their number (a file not made yet counts as none: a failed
    // `wc` would end the wait at once, before they had).
    const QString pids = folder.filePath(QStringLiteral("pids"));
    SiteOwnedProcess process;
    Finished finished;
    startScript(
        process,
        QStringLiteral("sh -c 'trap \"\" TERM; echo $$ >> %1; exec sleep 300' & "
                       "setsid -f sh -c 'echo $$ >> %1; exec sleep 300'; "
                       "while [ \"$(cat %1 2>/dev/null | wc -l)\" -lt 2 ]; do sleep 0.01; done; exit 3")
            .arg(pids),
        logPath, finished);
    ASSERT_TRUE(waitUntil([&] { return finished.status.has_value(); }));
    EXPECT_EQ(finished.status, 3) << "the program's own code";
    const std::vector<pid_t> leftovers = waitForPids(pids, 2);
    ASSERT_EQ(leftovers.size(), 2u);
    for (const pid_t pid : leftovers) {
        EXPECT_FALSE(isAlive(pid)) << pid;
    }
    process.stop();
    syncWait(SiteOwnedProcess::waitForPendingStops());
}

TEST_F(SiteOwnedProcessTest, DestroyingTheObjectStopsItsProgram)
{
    auto process = std::make_unique<SiteOwnedProcess>();
    Finished finished;
    startScript(*process, QStringLiteral("exec sleep 300"), logPath, finished);
    const pid_t program = *process->processId();
    process.reset();
    syncWait(SiteOwnedProcess::waitForPendingStops());
    EXPECT_FALSE(OwnedCommandChildren::processEntry(program).has_value());
}

/// Runs this very test again in a program of its own that acts as the owner: it starts `script`
/// with its note in `records`, then waits to be killed. Returns once the note is there.
std::unique_ptr<QProcess> startOwner(const QString &records, const QString &script, const QString &logPath)
{
    const testing::TestInfo *test = testing::UnitTest::GetInstance()->current_test_info();
    auto owner = std::make_unique<QProcess>();
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("KIV_TEST_OWNER_RECORDS"), records);
    environment.insert(QStringLiteral("KIV_TEST_OWNER_SCRIPT"), script);
    environment.insert(QStringLiteral("KIV_TEST_OWNER_LOG"), logPath);
    // The owner is killed, so it never removes the temporary folders its own test set-up made:
    // they go inside this test's folder, which this process removes.
    const QString ownerTemporary = QFileInfo(records).path() + QStringLiteral("/owner-tmp");
    QDir().mkpath(ownerTemporary);
    environment.insert(QStringLiteral("TMPDIR"), ownerTemporary);
    owner->setProcessEnvironment(environment);
    owner->setProcessChannelMode(QProcess::ForwardedErrorChannel);
    owner->start(QFile::symLinkTarget(QStringLiteral("/proc/self/exe")),
                 {QStringLiteral("--gtest_filter=%1.%2")
                      .arg(QString::fromUtf8(test->test_suite_name()), QString::fromUtf8(test->name()))});
    waitUntil([&records] { return !QDir(records).entryList(QDir::Files).isEmpty(); },
              std::chrono::seconds(30));
    return owner;
}

/// The recorded program of `records`, by its note's name.
pid_t recordedProgram(const QString &records)
{
    const QStringList notes = QDir(records).entryList(QDir::Files);
    return notes.size() == 1 ? static_cast<pid_t>(notes.front().toInt()) : 0;
}

/// In the owner program of `startOwner`: start the program, then wait to be killed.
bool actAsOwner()
{
    const QString records = qEnvironmentVariable("KIV_TEST_OWNER_RECORDS");
    if (records.isEmpty()) {
        return false;
    }
    SiteOwnedProcess process;
    process.setRecordFolder(records);
    process.start({shell,
                   {QStringLiteral("-c"), qEnvironmentVariable("KIV_TEST_OWNER_SCRIPT")},
                   std::nullopt,
                   {},
                   {},
                   qEnvironmentVariable("KIV_TEST_OWNER_LOG")});
    waitUntil([] { return false; }, std::chrono::seconds(120));
    return true;
}

TEST_F(SiteOwnedProcessTest, AProgramEndsWithAnOwnerThatWasKilledWithEverythingItStarted)
{
    if (actAsOwner()) {
        return;
    }
    // Below the program: a double-forked grandchild and a descendant in a session of its own,
    // both ignoring TERM, as a dev server's worker may.
    const QString records = folder.filePath(QStringLiteral("records"));
    const QString pids = folder.filePath(QStringLiteral("pids"));
    const std::unique_ptr<QProcess> owner =
        startOwner(records,
                   QStringLiteral("echo $$ >> %1; "
                                  "( ( trap '' TERM; exec sh -c 'echo $$ >> %1; exec sleep 300' ) & ); "
                                  "setsid -f sh -c 'trap \"\" TERM; echo $$ >> %1; exec sleep 300'; "
                                  "exec sleep 300")
                       .arg(pids),
                   logPath);
    const std::vector<pid_t> started = waitForPids(pids, 3);
    ASSERT_EQ(started.size(), 3u);
    const pid_t session = recordedProgram(records);
    ASSERT_GT(session, 0);
    owner->kill(); // as `kill -9`: the owner stops nothing
    owner->waitForFinished();
    for (const pid_t pid : started) {
        EXPECT_TRUE(waitUntil([pid] { return !isAlive(pid); }, std::chrono::seconds(30)))
            << pid << " outlived its owner";
    }
    EXPECT_TRUE(waitUntil([session] { return !isAlive(session); }, std::chrono::seconds(30)));
}

TEST_F(SiteOwnedProcessTest, ALeftoverOfAKilledOwnerIsStoppedAndNothingElse)
{
    if (actAsOwner()) {
        return;
    }
    // What a killed owner leaves when the keeper could not end it either: a keeper that was
    // frozen, and one killed with the owner, which leaves the program and its child to init.
    // Both ignore TERM.
    struct Case
    {
        const char *label;
        int keeperSignal;
        std::size_t stopped; ///< the processes the sweep ends: the keeper too while it runs
    };
    const QString records = folder.filePath(QStringLiteral("records"));
    for (const Case &item : {Case{"frozen keeper", SIGSTOP, 3}, Case{"killed keeper", SIGKILL, 2}}) {
        SCOPED_TRACE(item.label);
        const QString pids = folder.filePath(QString::fromUtf8(item.label));
        const std::unique_ptr<QProcess> owner =
            startOwner(records,
                       QStringLiteral("trap '' TERM; echo $$ >> '%1'; "
                                      "sh -c 'trap \"\" TERM; echo $$ >> \"%1\"; exec sleep 300' & "
                                      "exec sleep 300")
                           .arg(pids),
                       logPath);
        const pid_t keeper = recordedProgram(records);
        ASSERT_GT(keeper, 0);
        const std::vector<pid_t> program = waitForPids(pids, 2);
        ASSERT_EQ(program.size(), 2u);
        ::kill(keeper, item.keeperSignal);
        owner->kill();
        owner->waitForFinished();
        for (const pid_t pid : program) {
            EXPECT_TRUE(isAlive(pid)) << pid;
        }
        EXPECT_EQ(syncWait(OwnedProcessRecord::stopLeftovers(records)), item.stopped);
        for (const pid_t pid : {keeper, program[0], program[1]}) {
            EXPECT_FALSE(isAlive(pid)) << pid;
        }
        EXPECT_TRUE(QDir(records).entryList(QDir::Files).isEmpty());
        EXPECT_TRUE(OwnedProcessRecord::runningLeftovers(records).empty());
    }

    // Beside them: a program this process keeps, a note whose number now names a stranger, and
    // one naming the session of processes older than the noted program.
    SiteOwnedProcess kept;
    kept.setRecordFolder(records);
    Finished finished;
    startScript(kept, QStringLiteral("exec sleep 300"), logPath, finished);
    QProcess stranger;
    stranger.start(QStringLiteral("/bin/sleep"), {QStringLiteral("300")});
    ASSERT_TRUE(stranger.waitForStarted());
    const QString orphanPid = folder.filePath(QStringLiteral("orphan"));
    QProcess session;
    session.start(shell,
                  {QStringLiteral("-c"),
                   QStringLiteral("setsid sh -c 'sleep 300 & echo $$ $! > %1' < /dev/null > /dev/null 2>&1")
                       .arg(orphanPid)});
    ASSERT_TRUE(session.waitForFinished());
    const QList<QByteArray> orphan = readAll(orphanPid).trimmed().split(' ');
    ASSERT_EQ(orphan.size(), 2);
    const pid_t orphanSession = static_cast<pid_t>(orphan[0].toInt());
    const pid_t orphanSleep = static_cast<pid_t>(orphan[1].toInt());
    ASSERT_TRUE(waitUntil([orphanSession] { return !isAlive(orphanSession); }));
    ASSERT_TRUE(isAlive(orphanSleep));

    // Each note as this version writes it, its numbers changed: the stranger's with a start time
    // before its own, as the program whose number it took would have (the recorded program's own
    // time may fall in the stranger's clock tick); the session's with a start time after its
    // member's, as a note of a later program whose number the kernel gave the old session.
    const auto forge = [&](pid_t pid, pid_t noted, std::int64_t ticksChange) {
        const QString aside = folder.filePath(QStringLiteral("aside"));
        const std::optional<OwnedProcessRecord::Recorded> read =
            OwnedProcessRecord::write(aside, pid, ::getpid());
        ASSERT_TRUE(read.has_value());
        QList<QByteArray> fields = readAll(aside + QStringLiteral("/%1").arg(pid)).trimmed().split(' ');
        ASSERT_GE(fields.size(), 7);
        fields[1] = QByteArray::number(noted);
        fields[2] = QByteArray::number(read->startTicks + ticksChange);
        fields[3] = QByteArray::number(1'000'000'000); // an owner that is gone
        test::writeFile(records + QStringLiteral("/%1").arg(noted), fields.join(' ') + '\n', 0600);
    };
    forge(static_cast<pid_t>(stranger.processId()), static_cast<pid_t>(stranger.processId()), -1);
    forge(orphanSleep, orphanSession, 100);

    EXPECT_EQ(syncWait(OwnedProcessRecord::stopLeftovers(records)), 0u);
    EXPECT_TRUE(kept.isRunning()) << "its owner runs";
    EXPECT_TRUE(QFileInfo::exists(records + QStringLiteral("/%1").arg(*kept.processId())));
    EXPECT_EQ(stranger.state(), QProcess::Running);
    EXPECT_TRUE(isAlive(static_cast<pid_t>(stranger.processId())));
    EXPECT_TRUE(isAlive(orphanSleep));

    kept.stop();
    syncWait(SiteOwnedProcess::waitForPendingStops());
    EXPECT_FALSE(QFileInfo::exists(records + QStringLiteral("/%1").arg(*kept.processId())))
        << "a stop removes the note";
    stranger.kill();
    stranger.waitForFinished();
    ::kill(orphanSleep, SIGKILL);
}

} // namespace
} // namespace kiv
