// A second launch's request reaches the running app's window through the data root's socket;
// without an app listening the request fails, so the second launch keeps its refusal.
#include "app/shell/WindowRaiseChannel.h"

#include <sys/stat.h>
#include <unistd.h>

#include <QFile>
#include <QFuture>
#include <QTemporaryDir>
#include <QTest>
#include <QtConcurrent/QtConcurrentRun>

#include <gtest/gtest.h>

#include "ModelInHome.h"
#include "app/shell/MainWindow.h"
#include "support/EventWait.h"
#include "support/Unprivileged.h"

namespace kiv {
namespace {

TEST(WindowRaiseChannel, ASecondLaunchBringsTheWindowBackFromTheTray)
{
    test::ModelInHome home;
    MainWindow window(&home.model());
    // A crashed app's socket file is replaced by the next app, which holds the lock.
    QFile stale(WindowRaiseChannel::path(home.root()));
    ASSERT_TRUE(stale.open(QIODevice::WriteOnly));
    stale.close();
    WindowRaiseChannel channel(home.root());
    QObject::connect(&channel, &WindowRaiseChannel::raiseRequested, &window, &MainWindow::bringForward);
    ASSERT_FALSE(window.isVisible());

    // The asking side blocks, as a second launch does before it has a window.
    const QString root = home.root();
    QFuture<bool> asked = QtConcurrent::run([root] { return WindowRaiseChannel::askRunningApp(root); });
    ASSERT_TRUE(test::waitUntil([&] { return asked.isFinished(); }));
    EXPECT_TRUE(asked.result());
    EXPECT_TRUE(window.isVisible());
}

TEST(WindowRaiseChannel, OnlyTheUserMayAsk)
{
    if (test::isRoot()) {
        EXPECT_EQ(test::rerunCurrentTestAsNobody(), 0);
        return;
    }
    QTemporaryDir root;
    ASSERT_TRUE(root.isValid());
    WindowRaiseChannel channel(root.path());
    struct stat info = {};
    ASSERT_EQ(::stat(QFile::encodeName(WindowRaiseChannel::path(root.path())).constData(), &info), 0);
    EXPECT_TRUE(S_ISSOCK(info.st_mode));
    EXPECT_EQ(info.st_mode & 0077, 0u);
    EXPECT_EQ(info.st_uid, ::geteuid());
    int raised = 0;
    QObject::connect(&channel, &WindowRaiseChannel::raiseRequested, [&raised] { ++raised; });
    const QString path = root.path();
    QFuture<bool> asked = QtConcurrent::run([path] { return WindowRaiseChannel::askRunningApp(path); });
    ASSERT_TRUE(test::waitUntil([&] { return asked.isFinished(); }));
    EXPECT_TRUE(asked.result());
    EXPECT_EQ(raised, 1);
}

TEST(WindowRaiseChannel, NoAppListeningMeansNoAnswer)
{
    QTemporaryDir root;
    EXPECT_FALSE(WindowRaiseChannel::askRunningApp(root.path(), 500));
    QFile notASocket(WindowRaiseChannel::path(root.path()));
    ASSERT_TRUE(notASocket.open(QIODevice::WriteOnly));
    notASocket.close();
    EXPECT_FALSE(WindowRaiseChannel::askRunningApp(root.path(), 500));
}

} // namespace
} // namespace kiv
