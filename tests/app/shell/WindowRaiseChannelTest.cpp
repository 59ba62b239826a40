// A second launch's request reaches the running app's window through the data root's socket;
// without an app listening the request fails, so the second launch keeps its refusal.
#include "app/shell/WindowRaiseChannel.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <thread>
#include <vector>

#include <QFile>
#include <QFuture>
#include <QTemporaryDir>
#include <QTest>
#include <QtConcurrent/QtConcurrentRun>

#include <gtest/gtest.h>

#include "ModelInHome.h"
#include "app/shell/MainWindow.h"
#include "core/foundation/FileDescriptor.h"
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

/// Whether the server has closed `descriptor`: its end reads as the end of the stream.
bool closedByServer(int descriptor)
{
    pollfd watched{descriptor, POLLIN, 0};
    if (::poll(&watched, 1, 0) <= 0) {
        return false;
    }
    char byte = 0;
    return ::recv(descriptor, &byte, 1, MSG_DONTWAIT) <= 0;
}

TEST(WindowRaiseChannel, AFloodOfIdleConnectionsHoldsOnlyItsPlacesAndOnlyUntilTheDeadline)
{
    QTemporaryDir root;
    ASSERT_TRUE(root.isValid());
    WindowRaiseChannel channel(root.path());
    int raised = 0;
    QObject::connect(&channel, &WindowRaiseChannel::raiseRequested, [&raised] { ++raised; });
    const QByteArray path = QFile::encodeName(WindowRaiseChannel::path(root.path()));

    // Connected from a thread of its own, since each connect may wait for the app to take the last.
    constexpr int flood = 300;
    std::vector<FileDescriptor> clients;
    std::atomic<bool> connected = false;
    std::thread connecting([&] {
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::memcpy(address.sun_path, path.constData(), static_cast<std::size_t>(path.size()));
        for (int index = 0; index < flood; ++index) {
            FileDescriptor client(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
            if (::connect(client.get(), reinterpret_cast<const sockaddr *>(&address), sizeof address) == 0) {
                clients.push_back(std::move(client));
            }
        }
        connected = true;
    });
    const bool allConnected = test::waitUntil([&] { return connected.load(); }, std::chrono::seconds(30));
    connecting.join();
    ASSERT_TRUE(allConnected);
    ASSERT_EQ(clients.size(), std::size_t{flood});
    const auto stillHeld = [&] {
        return std::count_if(clients.begin(), clients.end(),
                             [](const FileDescriptor &client) { return !closedByServer(client.get()); });
    };
    // Every connection beyond the places is closed as it arrives, unread.
    EXPECT_TRUE(test::waitUntil([&] { return stillHeld() <= WindowRaiseChannel::places; }))
        << stillHeld() << " connections held";
    // The ones that hold a place and say nothing lose it at the deadline.
    EXPECT_TRUE(test::waitUntil([&] { return stillHeld() == 0; }, std::chrono::seconds(10)));
    clients.clear();
    // Then a launch is answered again.
    const QString folder = root.path();
    QFuture<bool> asked = QtConcurrent::run([folder] { return WindowRaiseChannel::askRunningApp(folder); });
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
