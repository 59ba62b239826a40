#include "core/foundation/ProcessRunner.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <mutex>
#include <system_error>

#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include "core/foundation/CancellationError.h"
#include "core/foundation/KIVError.h"
#include "core/foundation/OwnedCommandChildren.h"
#include "core/foundation/SyncWait.h"
#include "support/TestEnvironment.h"

namespace kiv {
namespace {

ProcessRunner::Request shell(const QString &script, double timeout = 10)
{
    return ProcessRunner::Request{
        .executable = "/bin/sh",
        .arguments = {"-c", script},
        .timeout = timeout,
        .outputLimit = 100'000,
    };
}

ProcessResult runSync(ProcessRunner::Request request, CancellationToken cancel = {})
{
    return syncWait(ProcessRunner::run(std::move(request), std::move(cancel)));
}

QString errorOf(ProcessRunner::Request request, CancellationToken cancel = {})
{
    try {
        runSync(std::move(request), std::move(cancel));
    } catch (const KIVError &error) {
        return error.message();
    }
    return {};
}

/// Everything our test process started, seen the moment the program printed "ready" (after it
/// started its children). `reached()` tells whether that moment came before the run ended.
class DescendantWatch
{
public:
    /// `request` with an output callback that takes the snapshot and then runs `atReady`.
    ProcessRunner::Request watching(ProcessRunner::Request request, std::function<void()> atReady = {})
    {
        request.onOutput = [this, atReady = std::move(atReady)](const QByteArray &chunk) {
            if (!chunk.contains("ready")) {
                return;
            }
            {
                const std::lock_guard guard(m_lock);
                m_seen = OwnedCommandChildren::snapshot(getpid());
                m_reached = true;
            }
            if (atReady) {
                atReady();
            }
        };
        return request;
    }
    bool reached() const
    {
        const std::lock_guard guard(m_lock);
        return m_reached;
    }
    std::vector<OwnedCommandChildren::Identity> seen() const
    {
        const std::lock_guard guard(m_lock);
        return m_seen;
    }
    bool anyAlive() const
    {
        const std::vector<OwnedCommandChildren::Identity> processes = seen();
        return std::any_of(processes.begin(), processes.end(),
                           [](const auto &process) { return process.isAlive(); });
    }

private:
    mutable std::mutex m_lock; // the callback runs on the runner's worker thread
    bool m_reached = false;
    std::vector<OwnedCommandChildren::Identity> m_seen;
};

TEST(ProcessRunner, ReturnsExitStatusAndBothOutputsWithoutTreatingFailureAsError)
{
    const ProcessResult result = runSync(shell("printf out; printf err >&2; exit 3"));
    EXPECT_EQ(result.exitCode, 3);
    EXPECT_EQ(result.stdout, "out");
    EXPECT_EQ(result.stderr, "err");
    const ProcessResult killed = runSync(shell("kill -9 $$"));
    EXPECT_EQ(killed.exitCode, 9);
    EXPECT_EQ(killed.signal, 9);
    EXPECT_EQ(result.signal, 0);
    const ProcessResult exitedNine = runSync(shell("exit 9"));
    EXPECT_EQ(exitedNine.exitCode, 9);
    EXPECT_EQ(exitedNine.signal, 0);
}

TEST(ProcessRunner, AppliesDirectoryAndEnvironmentChanges)
{
    const test::TemporaryDataRoot root;
    const QTemporaryDir folder;
    ProcessRunner::Request request = shell(R"(pwd; echo "$KIV_TEST_VALUE|${KIV_TEST_REMOVED-unset}|$PATH")");
    request.directory = folder.path();
    request.environment = {{"KIV_TEST_VALUE", "given"}, {"KIV_TEST_BOTH", "kept"}};
    request.removingEnvironment = {"KIV_TEST_REMOVED", "KIV_TEST_BOTH"};
    const test::ScopedEnvironmentVariable removed("KIV_TEST_REMOVED", "present");
    const QStringList lines = runSync(request).stdout.split('\n');
    EXPECT_EQ(lines.at(0), QFileInfo(folder.path()).canonicalFilePath());
    EXPECT_TRUE(lines.at(1).startsWith("given|unset|" + root.filePath("bin") + ":/opt/homebrew/bin:"))
        << lines.at(1).toStdString();
}

TEST(ProcessRunner, LimitsStandardInputToEightKilobytes)
{
    ProcessRunner::Request accepted{.executable = "/bin/cat", .timeout = 10, .outputLimit = 100'000};
    accepted.standardInput = QByteArray(8'192, 'a');
    EXPECT_EQ(runSync(accepted).stdout.size(), 8'192);

    const QTemporaryDir folder;
    ProcessRunner::Request refused = shell("touch " + folder.filePath("started"));
    refused.standardInput = QByteArray(8'193, 'a');
    EXPECT_EQ(errorOf(refused), "Command input exceeds the 8 KB limit.");
    EXPECT_FALSE(QFile::exists(folder.filePath("started")));

    // A program that never reads its input still runs to its end.
    ProcessRunner::Request ignoring = shell("exec 0<&-; echo done");
    ignoring.standardInput = QByteArray(8'000, 'b');
    EXPECT_EQ(runSync(ignoring).stdout, "done\n");
}

TEST(ProcessRunner, ReadsAStandardInputFileOfAnySizeButNeverThroughALinkOrAPipe)
{
    const QTemporaryDir folder;
    const QString input = folder.filePath("input");
    {
        QFile file(input);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(QByteArray(100'000, 'x') + "end");
    }
    ProcessRunner::Request counting = shell("wc -c");
    counting.standardInputFile = input;
    EXPECT_EQ(runSync(counting).stdout, "100003\n");
    // dd reads the first 100,000 bytes, so cat sees only the rest: the input is one stream that
    // both programs share, not a file each of them opens.
    ProcessRunner::Request continuing = shell("dd bs=1000 count=100 status=none of=/dev/null; cat");
    continuing.standardInputFile = input;
    EXPECT_EQ(runSync(continuing).stdout, "end");
    ProcessRunner::Request tail = shell("tail -c 3");
    tail.standardInputFile = input;
    EXPECT_EQ(runSync(tail).stdout, "end");

    const QString link = folder.filePath("link");
    ASSERT_TRUE(QFile::link(input, link));
    const QString fifo = folder.filePath("fifo");
    ASSERT_EQ(::mkfifo(QFile::encodeName(fifo).constData(), 0600), 0);
    for (const QString &refused : {link, fifo, folder.path()}) {
        SCOPED_TRACE(refused.toStdString());
        ProcessRunner::Request request = shell("touch " + folder.filePath("started"));
        request.standardInputFile = refused;
        EXPECT_THROW(runSync(request), std::exception);
        EXPECT_FALSE(QFile::exists(folder.filePath("started")));
    }
}

TEST(ProcessRunner, KeepsOnlyTheLastBytesWhileTheCallbackSeesEverything)
{
    struct Case
    {
        const char *label;
        std::int64_t limit;
        int printed;
        int kept;
    };
    const Case cases[] = {
        {"cap of 1,000", 1'000, 5'000, 1'000},
        {"zero is raised to 1,000", 0, 5'000, 1'000},
        {"under the cap", 10'000, 5'000, 5'000},
        {"many pipe reads through the ring", 20'000, 300'000, 20'000},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        std::mutex lock;
        QByteArray seen;
        ProcessRunner::Request request =
            shell(QString("head -c %1 /dev/zero | tr '\\0' x; printf END").arg(c.printed - 3));
        request.outputLimit = c.limit;
        request.onOutput = [&](const QByteArray &chunk) {
            std::lock_guard guard(lock);
            seen += chunk;
        };
        const ProcessResult result = runSync(request);
        EXPECT_EQ(result.stdout.size(), c.kept);
        EXPECT_TRUE(result.stdout.endsWith("xEND"));
        EXPECT_EQ(seen.size(), c.printed);
    }
}

TEST(ProcessRunner, ATimeOutStopsTheWholeTreeAndNamesTheCallersLimit)
{
    DescendantWatch watch;
    EXPECT_EQ(errorOf(watch.watching(shell("sleep 30 & sleep 30 & echo ready; wait", 1.5))),
              "The command took longer than 1 seconds and was stopped.");
    ASSERT_TRUE(watch.reached()) << "the program was stopped before it started its children";
    EXPECT_EQ(watch.seen().size(), 3u) << "sh and both sleeps were running";
    EXPECT_FALSE(watch.anyAlive());

    EXPECT_EQ(errorOf(shell("sleep 5", 0.01)), "The command took longer than 0 seconds and was stopped.");
    EXPECT_EQ(errorOf(shell("sleep 5", 1.9)), "The command took longer than 1 seconds and was stopped.");
}

TEST(ProcessRunner, KillsAProgramThatIgnoresTerminationAfterTheGracePeriod)
{
    const QTemporaryDir folder;
    const QString marker = folder.filePath("term");
    DescendantWatch watch;
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(errorOf(watch.watching(shell(
                  "trap 'echo term >> " + marker + "' TERM; echo ready; while :; do sleep 0.05; done", 1.5))),
              "The command took longer than 1 seconds and was stopped.");
    EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(3'400));
    ASSERT_TRUE(watch.reached()) << "the program was stopped before it set its trap";
    EXPECT_TRUE(QFile::exists(marker)) << "TERM came first";
    EXPECT_FALSE(watch.anyAlive());
}

TEST(ProcessRunner, CancellationStopsTheTreeAndWinsOverAnEndedProgram)
{
    CancellationToken running;
    DescendantWatch watch;
    EXPECT_THROW(runSync(watch.watching(shell("sleep 30 & sleep 30 & echo ready; wait"),
                                        [running] { running.cancel(); }),
                         running),
                 CancellationError);
    ASSERT_TRUE(watch.reached());
    EXPECT_EQ(watch.seen().size(), 3u);
    EXPECT_FALSE(watch.anyAlive());

    const QTemporaryDir folder;
    CancellationToken before;
    before.cancel();
    EXPECT_THROW(runSync(shell("touch " + folder.filePath("started")), before), CancellationError);
    EXPECT_FALSE(QFile::exists(folder.filePath("started")));

    // Cancelled while the program finishes by itself: still a cancellation.
    CancellationToken late;
    ProcessRunner::Request quick = shell("echo bye");
    quick.onOutput = [late](const QByteArray &) { late.cancel(); };
    EXPECT_THROW(runSync(quick, late), CancellationError);
}

TEST(ProcessRunner, StartFailuresKeepThePlatformError)
{
    ProcessRunner::Request missing{.executable = "/nonexistent/kiv-tool", .timeout = 5, .outputLimit = 1'000};
    EXPECT_THROW(runSync(missing), std::system_error);
    const QTemporaryDir folder;
    test::writeFile(folder.filePath("plain"), "#!/bin/sh\n", 0644);
    ProcessRunner::Request notExecutable{
        .executable = folder.filePath("plain"), .timeout = 5, .outputLimit = 1'000};
    EXPECT_THROW(runSync(notExecutable), std::system_error);
}

TEST(ProcessRunner, ChildrenInheritOnlyTheThreeStandardStreams)
{
    // Opened without close-on-exec on purpose, like a careless library's listener.
    const int leaked = open("/dev/null", O_RDONLY);
    ASSERT_GE(leaked, 3);
    const ProcessResult result = runSync(shell("ls /proc/$$/fd"));
    close(leaked);
    EXPECT_EQ(result.stdout.split('\n', Qt::SkipEmptyParts), QStringList({"0", "1", "2"}));
}

TEST(ProcessResult, RequireSuccessCarriesTheErrorOutputTail)
{
    const QString longError = QString(4'000, 'a') + QString(6'000, 'b');
    struct Case
    {
        const char *label;
        ProcessResult result;
        QString message;
    };
    const Case cases[] = {
        {"blank error output", {2, "ignored stdout", " \n"}, "The command exited with status 2."},
        {"ended by a signal", {9, "", "", 9}, "The command was ended by signal 9."},
        {"trimmed error output", {1, "", "\n  php: bad option\n"}, "php: bad option"},
        {"last 6,000 characters", {1, "", longError}, QString(6'000, 'b')},
        {"a letter with its accent is one character",
         {1, "", "x" + QString("e\u0301").repeated(6'000)},
         QString("e\u0301").repeated(6'000)},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        try {
            c.result.requireSuccess();
            ADD_FAILURE() << "no error";
        } catch (const KIVError &error) {
            EXPECT_EQ(error.message(), c.message);
        }
    }
    const ProcessResult success{0, "out", "warnings"};
    EXPECT_EQ(success.requireSuccess(), success);
}

} // namespace
} // namespace kiv
