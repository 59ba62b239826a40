// The test kit's loopback ports: owners sharing a lock folder (as every test process on the machine
// does) never get the same port, an outside program's port is skipped, and a test run again as
// nobody claims in a folder root prepared.

#include "support/LoopbackPorts.h"

#include <atomic>
#include <memory>
#include <set>
#include <thread>

#include <fcntl.h>
#include <netinet/in.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QUdpSocket>

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include "support/EventWait.h"
#include "support/TestEnvironment.h"
#include "support/Unprivileged.h"

namespace kiv {
namespace {

// Ranges below the one the kit hands out, so no other test's servers sit in them.
constexpr int threeBlocks = 23500;
constexpr int oneBlock = 23600;
constexpr int nobodysBlock = 23700;
constexpr int forkingBlocks = 23760;
constexpr int forkingEnd = 24000;

/// Whether a connection to 127.0.0.1:`port` is accepted now.
bool answers(int port)
{
    const int socket = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<quint16>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool accepted =
        ::connect(socket, reinterpret_cast<const sockaddr *>(&address), sizeof address) == 0;
    ::close(socket);
    return accepted;
}

TEST(LoopbackPorts, OwnersOfOneFolderNeverShareAPortAndAnEndedOwnerFreesItsBlock)
{
    QTemporaryDir folder;
    const QString locks = folder.filePath(QStringLiteral("locks"));
    const int end = threeBlocks + 3 * test::loopbackPortBlockSize;
    auto first = std::make_unique<test::LoopbackPortClaims>(locks, threeBlocks, end);
    test::LoopbackPortClaims second(locks, threeBlocks, end);
    test::LoopbackPortClaims third(locks, threeBlocks, end);
    std::set<int> handed;
    std::set<int> blocks;
    for (int round = 0; round < 5; ++round) {
        for (test::LoopbackPortClaims *owner : {first.get(), &second, &third}) {
            const int port = owner->take(2);
            ASSERT_GE(port, threeBlocks);
            ASSERT_LT(port + 1, end);
            EXPECT_TRUE(handed.insert(port).second && handed.insert(port + 1).second) << port;
            blocks.insert((port - threeBlocks) / test::loopbackPortBlockSize);
        }
    }
    EXPECT_EQ(blocks.size(), 3U) << "each owner has a block of its own";

    test::LoopbackPortClaims fourth(locks, threeBlocks, end);
    EXPECT_NONFATAL_FAILURE((void)fourth.take(1), "no 1 free loopback ports left to claim");
    first.reset();
    EXPECT_GE(fourth.take(1), threeBlocks) << "the block of an owner that ended is free again";
}

TEST(LoopbackPorts, SkipsWhatAnOutsideProgramHoldsAndHandsOutConsecutiveRuns)
{
    QTemporaryDir folder;
    QTcpServer tcp;
    QUdpSocket udp;
    ASSERT_TRUE(tcp.listen(QHostAddress::LocalHost, oneBlock + 1));
    ASSERT_TRUE(udp.bind(QHostAddress::LocalHost, oneBlock + 4));
    test::LoopbackPortClaims claims(folder.filePath(QStringLiteral("locks")), oneBlock,
                                    oneBlock + test::loopbackPortBlockSize);
    EXPECT_EQ(claims.take(1), oneBlock);
    EXPECT_EQ(claims.take(2), oneBlock + 2);
    EXPECT_EQ(claims.take(1), oneBlock + 5);
    EXPECT_EQ(claims.take(1), oneBlock + 6) << "a port is handed out once";
    EXPECT_NONFATAL_FAILURE((void)claims.take(test::loopbackPortBlockSize), "free loopback ports left");
}

// A child forked by another thread holds a copy of every descriptor until it runs its program: a
// probe that listened, even for a moment, could be copied so and answer a connection to the port
// just handed out, which the app then refuses as in use.
TEST(LoopbackPorts, APortHandedOutDoesNotAnswerWhileAnotherThreadStartsPrograms)
{
    QTemporaryDir folder;
    test::LoopbackPortClaims claims(folder.filePath(QStringLiteral("locks")), forkingBlocks, forkingEnd);
    std::atomic<bool> stop = false;
    std::thread starter([&stop] {
        char program[] = "/bin/true";
        char *const arguments[] = {program, nullptr};
        while (!stop) {
            pid_t child = 0;
            if (::posix_spawn(&child, program, nullptr, nullptr, arguments, environ) == 0) {
                ::waitpid(child, nullptr, 0);
            }
        }
    });
    int answered = 0;
    const int count = forkingEnd - forkingBlocks - test::loopbackPortBlockSize;
    for (int taken = 0; taken < count; ++taken) {
        const int port = claims.take(1);
        ASSERT_GT(port, 0);
        answered += answers(port) ? 1 : 0;
    }
    stop = true;
    starter.join();
    EXPECT_EQ(answered, 0) << "of " << count << " ports handed out";
}

TEST(LoopbackPorts, ATestRunAgainAsNobodyClaimsInTheFolderRootPrepared)
{
    const int end = nobodysBlock + test::loopbackPortBlockSize;
    if (test::isRoot()) {
        QTemporaryDir parent;
        ASSERT_EQ(::chmod(QFile::encodeName(parent.path()).constData(), 0755), 0);
        const QString locks = parent.filePath(QStringLiteral("locks"));
        {
            // Root's lock file of the block stays behind, as after any earlier test run.
            test::LoopbackPortClaims root(locks, nobodysBlock, end);
            ASSERT_EQ(root.take(1), nobodysBlock);
        }
        const test::ScopedEnvironmentVariable folder("KIV_TEST_PORT_LOCKS", locks);
        EXPECT_EQ(test::rerunCurrentTestAsNobody(), 0);
        return;
    }
    test::LoopbackPortClaims claims(test::loopbackPortLockFolder(), nobodysBlock, end);
    EXPECT_EQ(claims.take(1), nobodysBlock);
}

TEST(MachineLocks, ASecondRunWaitsForTheLockAndWhatTheTestStartsDoesNot)
{
    constexpr const char *child = "KIV_TEST_MACHINE_LOCK_CHILD";
    if (qEnvironmentVariableIsSet(child)) {
        // The test main took the lock before this test began.
        EXPECT_FALSE(qEnvironmentVariableIsSet("KIV_TEST_MACHINE_LOCKS"))
            << "a program this test starts would wait for its own test";
        return;
    }
    QTemporaryDir folder;
    const QString locks = folder.filePath(QStringLiteral("locks"));
    ASSERT_TRUE(QDir().mkpath(locks));
    const int held =
        ::open(QFile::encodeName(locks + QStringLiteral("/machine-default-ports.lock")).constData(),
               O_RDONLY | O_CREAT | O_CLOEXEC, 0444);
    ASSERT_GE(held, 0);
    ASSERT_EQ(::flock(held, LOCK_EX), 0);

    QProcess run;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QString::fromLatin1(child), QStringLiteral("1"));
    environment.insert(QStringLiteral("KIV_TEST_PORT_LOCKS"), locks);
    environment.insert(QStringLiteral("KIV_TEST_MACHINE_LOCKS"),
                       QStringLiteral("first-site-port,default-ports"));
    run.setProcessEnvironment(environment);
    run.setProcessChannelMode(QProcess::MergedChannels);
    run.start(
        QCoreApplication::applicationFilePath(),
        {QStringLiteral("--gtest_filter=MachineLocks.ASecondRunWaitsForTheLockAndWhatTheTestStartsDoesNot")});
    QByteArray output;
    ASSERT_TRUE(test::waitUntil(
        [&] {
            output += run.readAll();
            return output.contains("waiting for default-ports, which a test of another run holds");
        },
        std::chrono::seconds(30)))
        << output.toStdString();
    // The holder is named: this process, which holds the lock.
    EXPECT_TRUE(output.contains("holds: pid " + QByteArray::number(::getpid()) + ", "))
        << output.toStdString();
    EXPECT_EQ(run.state(), QProcess::Running);
    EXPECT_FALSE(output.contains("[ RUN      ]")) << "the test began before its lock was free";

    ::close(held);
    ASSERT_TRUE(
        test::waitUntil([&] { return run.state() == QProcess::NotRunning; }, std::chrono::seconds(30)));
    output += run.readAll();
    EXPECT_EQ(run.exitCode(), 0) << output.toStdString();
    EXPECT_TRUE(output.contains("[  PASSED  ] 1 test.")) << output.toStdString();
    // The line where CTest starts the test's clock, after the wait and before the test.
    const qsizetype heldLine = output.indexOf(
        "holding the machine locks default-ports, first-site-port: the test's time limit starts now\n");
    EXPECT_GT(heldLine, output.indexOf("waiting for default-ports")) << output.toStdString();
    EXPECT_LT(heldLine, output.indexOf("[ RUN      ]")) << output.toStdString();
}

} // namespace
} // namespace kiv
