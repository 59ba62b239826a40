#include <atomic>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <vector>

#include <QDir>

#include <QFile>
#include <QProcess>
#include <QProcessEnvironment>
#include <QTemporaryDir>
#include <QTemporaryFile>
#include <QTimer>

#include <qcoro/qcorotimer.h>

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/foundation/CancellationError.h"
#include "core/foundation/KIVError.h"
#include "package-kit/FixturePlaces.h"
#include "package-kit/TestKitCache.h"
#include "support/EventWait.h"
#include "support/QtMessageGuard.h"
#include "support/TestEnvironment.h"
#include "support/Unprivileged.h"

namespace kiv {
namespace {

QCoro::Task<int> answerLater(int milliseconds)
{
    QTimer timer;
    timer.setSingleShot(true);
    timer.start(milliseconds);
    co_await qCoro(timer).waitForTimeout();
    co_return 42;
}

QCoro::Task<> failLater()
{
    co_await answerLater(1);
    throw KIVError(QStringLiteral("The catalogue is damaged."));
}

TEST(TestEnvironment, AHomeOrDataRootThatCannotBeMadeStopsTheTestBeforeAnythingPointsAtTheRoot)
{
    const test::ScopedEnvironmentVariable kivHome("KIV_HOME", QStringLiteral("/kept"));
    const test::ScopedEnvironmentVariable home("HOME", QStringLiteral("/kept-home"));
    // No temporary folder can be made inside a file, as none can on a full disk.
    QTemporaryFile file;
    ASSERT_TRUE(file.open());
    const test::ScopedEnvironmentVariable temporary("TMPDIR", file.fileName());
    EXPECT_THROW(test::TemporaryDataRoot(), std::runtime_error);
    EXPECT_EQ(qEnvironmentVariable("KIV_HOME"), QStringLiteral("/kept"));
    EXPECT_THROW(test::FakeHome(), std::runtime_error);
    EXPECT_EQ(qEnvironmentVariable("HOME"), QStringLiteral("/kept-home"));
}

TEST(QtMessageGuard, AWarningFailsTheRunningTest)
{
    EXPECT_NONFATAL_FAILURE(qWarning("QObject: a deliberate warning"), "a deliberate warning");
    EXPECT_NONFATAL_FAILURE(qCritical("a deliberate critical message"), "deliberate critical");
    qDebug("debug output is only output");
}

TEST(EventWait, OutcomeNamesEachKindOfEnding)
{
    struct Case
    {
        const char *label;
        std::function<void()> operation;
        QString expected;
    };
    const Case cases[] = {
        {"success", [] {}, QStringLiteral("ok")},
        {"our own error", [] { throw KIVError(QStringLiteral("Port 3306 is in use.")); },
         QStringLiteral("Port 3306 is in use.")},
        {"cancellation", [] { throw CancellationError(); }, QStringLiteral("cancelled")},
        {"platform error", [] { throw std::system_error(ENOENT, std::generic_category()); },
         QStringLiteral("system error")},
        {"malformed JSON", [] { const nlohmann::json parsed = nlohmann::json::parse("{"); },
         QStringLiteral("json error")},
        {"another error keeps its text", [] { throw std::runtime_error("refused"); },
         QStringLiteral("refused")},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        EXPECT_EQ(test::outcome(c.operation), c.expected);
    }
}

TEST(EventWait, AwaitsResultsAndErrorsOfTasks)
{
    EXPECT_EQ(test::awaitWithin(answerLater(20), std::chrono::seconds(10)), 42);
    EXPECT_EQ(test::awaitOutcome(failLater()), QStringLiteral("The catalogue is damaged."));
}

TEST(EventWaitDeathTest, AHungTaskEndsTheProgramAtItsDeadline)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(test::awaitWithin(answerLater(60'000), std::chrono::milliseconds(50)),
                testing::ExitedWithCode(1), "still running after 50 ms");
}

TEST(EventWait, TriggerFiresOnceWhenItsConditionHolds)
{
    int actions = 0;
    bool ready = false;
    const test::TriggerWhen trigger([&ready] { return ready; }, [&actions] { ++actions; });
    EXPECT_FALSE(test::waitUntil([&trigger] { return trigger.fired(); }, std::chrono::milliseconds(50)));
    ready = true;
    EXPECT_TRUE(test::waitUntil([&trigger] { return trigger.fired(); }));
    EXPECT_EQ(actions, 1);
}

namespace Places = test::FixturePlaces;

QString fixtureIn(const QString &root)
{
    return root + QStringLiteral("/tests/fixtures/marker");
}

bool writeFile(const QString &path, const QByteArray &content)
{
    QFile file(path);
    return QDir().mkpath(QFileInfo(path).path()) && file.open(QIODevice::WriteOnly) &&
           file.write(content) == content.size();
}

QString unusedFixtureIn(const QString &root)
{
    return root + QStringLiteral("/tests/fixtures/building/part.o");
}

// One test in three roles: run by root, it puts a checkout with a copy of this program below a
// private folder (as a Debian 12 home folder is) and runs that copy; the copy, still root, runs
// the test again as nobody; nobody then reads the checkout's fixtures and adds to their folder.
// The rerun holds only the fixtures it asked for, never a copy of what another test builds.
TEST(TestKitCache, RunsSideBySideMakeAnEntryOnceAndPublishItOnlyWhole)
{
    QTemporaryDir cache;
    const test::ScopedEnvironmentVariable home("XDG_CACHE_HOME", cache.path());
    const QString entry = test::testKitCacheFolder(QStringLiteral("tool/1.0"));
    EXPECT_EQ(entry, cache.path() + QStringLiteral("/kiv-test-kit/tool/1.0"));

    // A maker that fails, or one killed half-way, leaves nothing under the entry's name.
    EXPECT_THROW(test::publishedCacheEntry(entry,
                                           [](const QString &folder) {
                                               writeFile(folder + QStringLiteral("/half"), "half");
                                               throw std::runtime_error("npm failed");
                                           }),
                 std::runtime_error);
    EXPECT_FALSE(QFileInfo::exists(entry));
    ASSERT_TRUE(QDir().mkpath(cache.path() + QStringLiteral("/kiv-test-kit/tool/.1.0.killed")));

    std::atomic<int> makes = 0;
    std::atomic<bool> seenHalf = false;
    const auto make = [&](const QString &folder) {
        ++makes;
        writeFile(folder + QStringLiteral("/first"), "1");
        // The others are already waiting; none of them may see the entry yet.
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        seenHalf = seenHalf || QFileInfo::exists(entry);
        writeFile(folder + QStringLiteral("/last"), "2");
    };
    std::vector<QString> made(4);
    std::vector<std::thread> runs;
    for (QString &path : made) {
        runs.emplace_back([&] { path = test::publishedCacheEntry(entry, make); });
    }
    for (std::thread &run : runs) {
        run.join();
    }
    EXPECT_EQ(makes, 1);
    EXPECT_FALSE(seenHalf);
    for (const QString &path : made) {
        EXPECT_EQ(path, made.front());
        EXPECT_TRUE(QFileInfo::exists(path + QStringLiteral("/last"))) << path.toStdString();
    }
    EXPECT_EQ(QFileInfo(entry).canonicalFilePath(), made.front());
    EXPECT_EQ(
        QDir(cache.path() + QStringLiteral("/kiv-test-kit/tool"))
            .entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot),
        QStringList({QFileInfo(made.front()).fileName(), QStringLiteral("1.0"), QStringLiteral("1.0.lock")}))
        << "the killed maker's folder was cleared";
}

TEST(Unprivileged, TheRerunAsNobodyNeedsNothingBelowThePrivateFolderOfTheCheckout)
{
    const bool rerun = !qEnvironmentVariableIsEmpty(Places::buildCopyVariable);
    if (!test::isRoot()) {
        if (!rerun) {
            GTEST_SKIP() << "only root can start a run as nobody";
        }
        for (const QString &root : {Places::buildRoot(), Places::sourceRoot()}) {
            const QString fixture = test::reachable(fixtureIn(root));
            EXPECT_FALSE(fixture.startsWith(root + QLatin1Char('/'))) << fixture.toStdString();
            QFile file(fixture);
            ASSERT_TRUE(file.open(QIODevice::ReadOnly)) << fixture.toStdString();
            EXPECT_EQ(file.readAll(), root.toUtf8());
            const QString copyOfUnused = QFileInfo(fixture).path() + QStringLiteral("/building");
            EXPECT_FALSE(QFileInfo::exists(copyOfUnused)) << copyOfUnused.toStdString();
            EXPECT_TRUE(writeFile(QFileInfo(fixture).path() + QStringLiteral("/cache/built"), "built"));
        }
        return;
    }
    if (qEnvironmentVariableIsEmpty(Places::buildRootVariable)) {
        const QTemporaryDir home; // mode 0700
        ASSERT_TRUE(home.isValid());
        const QString source = home.filePath(QStringLiteral("checkout"));
        const QString build = source + QStringLiteral("/build/dev");
        const QString program = build + QStringLiteral("/tests/kiv-tests-support");
        ASSERT_TRUE(writeFile(fixtureIn(source), source.toUtf8()));
        ASSERT_TRUE(writeFile(fixtureIn(build), build.toUtf8()));
        ASSERT_TRUE(writeFile(unusedFixtureIn(source), "unused"));
        ASSERT_TRUE(writeFile(unusedFixtureIn(build), "unused"));
        ASSERT_TRUE(QFile::copy(QFile::symLinkTarget(QStringLiteral("/proc/self/exe")), program));
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(QString::fromLatin1(Places::buildRootVariable), build);
        environment.insert(QString::fromLatin1(Places::sourceRootVariable), source);
        QProcess copy;
        copy.setProcessEnvironment(environment);
        copy.setProcessChannelMode(QProcess::MergedChannels);
        copy.start(program, {QStringLiteral("--gtest_filter=Unprivileged.*")});
        ASSERT_TRUE(copy.waitForFinished(120'000));
        EXPECT_EQ(copy.exitCode(), 0) << copy.readAll().toStdString();
        return;
    }
    EXPECT_EQ(test::rerunCurrentTestAsNobody(), 0);
}

} // namespace
} // namespace kiv
