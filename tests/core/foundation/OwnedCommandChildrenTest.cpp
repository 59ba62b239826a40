#include "core/foundation/OwnedCommandChildren.h"

#include <pthread.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include "support/EventWait.h"

namespace kiv {
namespace {

using namespace Qt::StringLiterals;

std::optional<OwnedCommandChildren::ProcessEntry> waitForState(pid_t pid, char state)
{
    std::optional<OwnedCommandChildren::ProcessEntry> entry;
    test::waitUntil([&] {
        entry = OwnedCommandChildren::processEntry(pid);
        return entry && entry->state == state;
    });
    return entry && entry->state == state ? entry : std::nullopt;
}

TEST(OwnedCommandChildren, SnapshotListsChildrenBeforeGrandchildrenAndNeverTheProcessItself)
{
    QProcess tree;
    // sh -> sh -> sleep: three generations below the test process.
    tree.start("/bin/sh", {"-c", "sh -c 'sleep 30 & wait' & wait"});
    ASSERT_TRUE(tree.waitForStarted(5'000));
    const auto root = static_cast<std::int32_t>(tree.processId());
    std::vector<OwnedCommandChildren::Identity> descendants;
    test::waitUntil([&] {
        descendants = OwnedCommandChildren::snapshot(root);
        return descendants.size() >= 2;
    });
    ASSERT_EQ(descendants.size(), 2u);
    const auto child = OwnedCommandChildren::processEntry(descendants[0].pid);
    const auto grandchild = OwnedCommandChildren::processEntry(descendants[1].pid);
    ASSERT_TRUE(child && grandchild);
    EXPECT_EQ(child->parentPid, root);
    EXPECT_EQ(grandchild->parentPid, descendants[0].pid);
    for (const auto &identity : descendants) {
        EXPECT_NE(identity.pid, root);
        EXPECT_TRUE(identity.isAlive());
    }
    tree.kill();
    tree.waitForFinished(5'000);
    for (const auto &identity : descendants) {
        kill(identity.pid, SIGKILL);
    }
}

TEST(OwnedCommandChildren, AnotherStartTimeOrAZombieIsNotAlive)
{
    const pid_t child = fork();
    if (child == 0) {
        pause();
        _exit(0);
    }
    const auto running = OwnedCommandChildren::processEntry(child);
    ASSERT_TRUE(running);
    EXPECT_TRUE(running->identity.isAlive());
    OwnedCommandChildren::Identity reused = running->identity;
    reused.microseconds += 1;
    EXPECT_FALSE(reused.isAlive());
    EXPECT_FALSE(reused.signalIfAlive(SIGKILL)) << "a newcomer with the same number is never signalled";
    EXPECT_TRUE(running->identity.isAlive());

    EXPECT_TRUE(running->identity.signalIfAlive(SIGKILL));
    const auto zombie = waitForState(child, 'Z');
    ASSERT_TRUE(zombie) << "child never became a zombie";
    EXPECT_FALSE(zombie->identity.isAlive());
    EXPECT_FALSE(zombie->identity.signalIfAlive(SIGKILL));
    waitpid(child, nullptr, 0);
    EXPECT_FALSE(running->identity.isAlive());
}

// A killed server's first thread may end before the others have let go of its descriptors: the
// process shows as a zombie then, but its listening socket is still open. It has ended only once
// its last thread has.
TEST(OwnedCommandChildren, AProcessWhoseFirstThreadEndedLivesUntilItsLastThreadEnds)
{
    const pid_t child = fork();
    if (child == 0) {
        pthread_t worker;
        pthread_create(
            &worker, nullptr,
            [](void *) -> void * {
                for (;;) {
                    pause();
                }
            },
            nullptr);
        syscall(SYS_exit, 0); // ends this thread only, as the first thread of a dying server does
    }
    const auto firstThreadEnded = waitForState(child, 'Z');
    if (!firstThreadEnded) {
        kill(child, SIGKILL);
        waitpid(child, nullptr, 0);
        FAIL() << "the first thread never ended";
    }
    EXPECT_TRUE(firstThreadEnded->identity.isAlive());
    EXPECT_FALSE(firstThreadEnded->hasEnded());

    EXPECT_TRUE(firstThreadEnded->identity.signalIfAlive(SIGKILL));
    EXPECT_TRUE(test::waitUntil([&] { return !firstThreadEnded->identity.isAlive(); }));
    const auto ended = OwnedCommandChildren::processEntry(child);
    ASSERT_TRUE(ended);
    EXPECT_TRUE(ended->hasEnded());
    kill(child, SIGKILL); // never left behind, whatever failed above
    waitpid(child, nullptr, 0);
}

// A program that forks all the time (as a server restarting its children does) is frozen whole:
// once `freeze` returned, its tree no longer changes, and every member of it is stopped.
TEST(OwnedCommandChildren, FreezeStopsAForkingTreeSoThatItCannotGrowAnyMore)
{
    QProcess tree;
    // A session of its own, so the whole tree can be removed with one signal afterwards.
    tree.start("/usr/bin/setsid", {"/bin/sh", "-c", "while :; do sleep 30 & sleep 0.01; done"});
    ASSERT_TRUE(tree.waitForStarted(5'000));
    const auto root = static_cast<std::int32_t>(tree.processId());
    ASSERT_TRUE(test::waitUntil([&] { return OwnedCommandChildren::snapshot(root).size() >= 5u; }));
    const auto identity = OwnedCommandChildren::processEntry(root);
    ASSERT_TRUE(identity);

    const std::vector<OwnedCommandChildren::Identity> frozen =
        OwnedCommandChildren::freeze(identity->identity);
    ASSERT_TRUE(waitForState(root, 'T')) << "the forking program itself was not stopped";
    std::this_thread::sleep_for(std::chrono::milliseconds(300)); // long enough for 30 more forks
    // The tree may have shrunk by one: the foreground child that ended as the shell was being
    // stopped can still be reaped by it on its way to stopping. It must never hold a process freeze did not
    // see.
    std::vector<OwnedCommandChildren::Identity> now = OwnedCommandChildren::snapshot(root);
    EXPECT_GE(now.size() + 1, frozen.size()) << "more than the one foreground child left the tree";
    for (const OwnedCommandChildren::Identity &member : now) {
        EXPECT_NE(std::find(frozen.begin(), frozen.end(), member), frozen.end())
            << member.pid << " joined the tree after it was frozen";
        const auto entry = OwnedCommandChildren::processEntry(member.pid);
        EXPECT_TRUE(!entry || entry->state == 'T' || entry->isZombie()) << member.pid << " still runs";
    }
    kill(-root, SIGKILL);
    tree.waitForFinished(5'000);
}

TEST(OwnedCommandChildren, ProcessTableHoldsThisProcessWithItsParent)
{
    const auto table = OwnedCommandChildren::processTable();
    const auto self = std::find_if(table.begin(), table.end(),
                                   [](const auto &entry) { return entry.identity.pid == getpid(); });
    ASSERT_NE(self, table.end());
    EXPECT_EQ(self->parentPid, getppid());
    EXPECT_EQ(self->processGroup, getpgrp());
    EXPECT_EQ(self->session, getsid(0));
    EXPECT_GT(self->identity.seconds, 1'600'000'000);
}

TEST(OwnedCommandChildren, KernelThreadsAreMarkedAndHoldNoDescriptors)
{
    // The look for programs using a data folder passes over the kernel's threads on this mark
    // alone: it must never mark a program, and what it marks can have nothing open.
    QProcess child;
    child.start(u"sleep"_s, {u"30"_s});
    ASSERT_TRUE(child.waitForStarted(5'000));
    for (const OwnedCommandChildren::ProcessEntry &entry : OwnedCommandChildren::processTable()) {
        const std::int32_t pid = entry.identity.pid;
        if (pid == getpid() || pid == child.processId() || pid == 1) {
            EXPECT_FALSE(entry.isKernelThread()) << pid;
        }
        QFile name(u"/proc/%1/comm"_s.arg(pid));
        if (pid == 2 && name.open(QIODevice::ReadOnly) && name.readAll() == "kthreadd\n") {
            EXPECT_TRUE(entry.isKernelThread()) << "the kernel's thread maker";
        }
        if (!entry.isKernelThread()) {
            continue;
        }
        const QDir descriptors(u"/proc/%1/fd"_s.arg(pid));
        if (descriptors.isReadable()) {
            EXPECT_TRUE(
                descriptors.entryList(QDir::AllEntries | QDir::System | QDir::NoDotAndDotDot).isEmpty())
                << pid;
        }
    }
    child.kill();
    child.waitForFinished(5'000);
}

} // namespace
} // namespace kiv

namespace kiv {
namespace {

TEST(OwnedCommandChildren, SnapshotStopsAfterThirtyTwoGenerations)
{
    const QTemporaryDir folder;
    const QString script = folder.filePath("nest.sh");
    QFile file(script);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write("#!/bin/sh\nif [ \"$1\" -gt 0 ]; then \"$0\" $(($1 - 1)) & wait; else sleep 30; fi\n");
    file.close();
    file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    // A session of its own, so the whole tree can be removed with one signal afterwards.
    QProcess tree;
    tree.start("/usr/bin/setsid", {script, "36"});
    ASSERT_TRUE(tree.waitForStarted(5'000));
    const auto root = static_cast<std::int32_t>(tree.processId());
    std::vector<OwnedCommandChildren::Identity> descendants;
    test::waitUntil([&] {
        descendants = OwnedCommandChildren::snapshot(root);
        return descendants.size() >= 32u;
    });
    EXPECT_EQ(descendants.size(), 32u);
    kill(-root, SIGKILL);
    tree.waitForFinished(5'000);
}

} // namespace
} // namespace kiv
