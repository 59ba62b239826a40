#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QTimer>
#include <qcoro/qcorotimer.h>

#include "controlwire/ControlClient.h"
#include "controlwire/ControlSocket.h"
#include "core/control/ControlServer.h"
#include "core/foundation/SyncWait.h"
#include "runtimerules/FrontError.h"
#include "support/EventWait.h"
#include "support/TestEnvironment.h"

namespace kiv {
namespace {

using front::ControlRequest;
using front::ControlResponse;

/// A client connection made by the test itself, so it can misbehave.
class RawClient
{
public:
    explicit RawClient(const QString &socketPath)
    {
        m_descriptor = ::socket(AF_UNIX, SOCK_STREAM, 0);
        const sockaddr_un address =
            front::ControlSocket::address(QFile::encodeName(socketPath).toStdString());
        connected =
            ::connect(m_descriptor, reinterpret_cast<const sockaddr *>(&address), sizeof address) == 0;
        const timeval timeout{20, 0};
        ::setsockopt(m_descriptor, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    }
    ~RawClient() { ::close(m_descriptor); }
    void send(const std::string &bytes) { ::send(m_descriptor, bytes.data(), bytes.size(), MSG_NOSIGNAL); }
    /// Everything until the server closes, read on a thread so the test's event loop keeps going.
    QString answer()
    {
        std::string text;
        std::atomic<bool> done = false;
        std::thread reader([&] {
            char buffer[4096];
            ssize_t count = 0;
            while ((count = ::read(m_descriptor, buffer, sizeof buffer)) > 0) {
                text.append(buffer, static_cast<std::size_t>(count));
            }
            endedByServer = count == 0 || (errno != EAGAIN && errno != EWOULDBLOCK);
            done = true;
        });
        test::waitUntil([&] { return done.load(); }, std::chrono::seconds(30));
        reader.join();
        return QString::fromStdString(text);
    }
    bool connected = false;
    /// After `answer`: the server closed the connection, rather than the client's wait running out.
    bool endedByServer = false;

private:
    int m_descriptor = -1;
};

QCoro::Task<ControlResponse> echo(ControlRequest request, CancellationToken, ControlServer::Notes)
{
    co_return ControlResponse{request.id, true, "echo " + request.command, std::nullopt};
}

QCoro::Task<ControlResponse> oversized(ControlRequest request, CancellationToken, ControlServer::Notes)
{
    co_return ControlResponse{request.id, true, std::string(front::controlReplyLimit + 1, 'x'), std::nullopt};
}

class ControlServerTest : public ::testing::Test
{
protected:
    QString root() const { return m_folder.filePath(QStringLiteral("data")); }
    QString socketPath() const { return root() + QStringLiteral("/control.sock"); }

    /// Sends through the real client on a thread while the event loop runs the handler.
    QString send(const ControlRequest &request)
    {
        QString outcome;
        std::atomic<bool> done = false;
        std::thread client([&] {
            try {
                outcome = QString::fromStdString(
                    front::ControlClient::send(request, QFile::encodeName(root()).toStdString()).message);
            } catch (const front::FrontError &error) {
                outcome = QString::fromUtf8(error.what());
            }
            done = true;
        });
        test::waitUntil([&] { return done.load(); }, std::chrono::seconds(30));
        client.join();
        return outcome;
    }

    QTemporaryDir m_folder;
};

TEST_F(ControlServerTest, AReplyTooLargeToSendIsAnsweredWithWhy)
{
    ControlServer server(root(), true);
    server.start(oversized);
    EXPECT_EQ(send(ControlRequest{"A", "sites.list", {}}),
              QStringLiteral("KIV's reply to this request is too large to send; narrow the request."));
}

TEST_F(ControlServerTest, AnswersOneRequestPerConnectionAndCleansUp)
{
    ControlServer server(root(), true);
    server.start(echo);
    struct stat info = {};
    ASSERT_EQ(::stat(QFile::encodeName(socketPath()).constData(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    ASSERT_EQ(::stat(QFile::encodeName(root()).constData(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0700u);

    EXPECT_EQ(send(ControlRequest{"A", "ping", {}}), QStringLiteral("echo ping"));
    server.start(nullptr); // already listening: the first handler stays
    EXPECT_EQ(send(ControlRequest{"B", "sites.list", {}}), QStringLiteral("echo sites.list"));

    // What cannot be read as a request is closed without a reply, and the server serves on.
    for (const std::string &line : {std::string("not json\n"),
                                    std::string(R"({"id":"A","command":"ping"})"
                                                "\n"),
                                    std::string(65537, 'x').append("\n")}) {
        RawClient client(socketPath());
        client.send(line);
        EXPECT_EQ(client.answer(), QString());
    }
    {
        RawClient client(socketPath());
        const std::string head = R"({"id":"L","command":"ping","arguments":{"pad":")";
        const std::string exact = head + std::string(65536 - head.size() - 3, 'p') + "\"}}";
        ASSERT_EQ(exact.size(), 65536u);
        client.send(exact + "\n");
        EXPECT_TRUE(client.answer().contains(QStringLiteral("echo ping")));
    }
    EXPECT_EQ(send(ControlRequest{"C", "ping", {}}), QStringLiteral("echo ping"));

    server.stop();
    EXPECT_FALSE(QFileInfo::exists(socketPath()));
    EXPECT_EQ(send(ControlRequest{"D", "ping", {}}), QString::fromUtf8(front::ControlClient::appNotRunning));
}

TEST_F(ControlServerTest, ReplacesAStaleSocketButNeverALiveOneOrAnotherFile)
{
    auto first = std::make_unique<ControlServer>(root(), true);
    first->start(echo);
    ControlServer second(root(), true);
    EXPECT_EQ(test::outcome([&] { second.start(echo); }),
              QStringLiteral("Another KIV app already owns the control socket."));
    EXPECT_EQ(send(ControlRequest{"A", "ping", {}}), QStringLiteral("echo ping"));

    // A socket left by an app that was killed: nobody listens, so it is replaced.
    first.reset();
    {
        const int descriptor = ::socket(AF_UNIX, SOCK_STREAM, 0);
        const sockaddr_un address =
            front::ControlSocket::address(QFile::encodeName(socketPath()).toStdString());
        ASSERT_EQ(::bind(descriptor, reinterpret_cast<const sockaddr *>(&address), sizeof address), 0);
        ::close(descriptor);
    }
    second.start(echo);
    EXPECT_EQ(send(ControlRequest{"B", "ping", {}}), QStringLiteral("echo ping"));
    second.stop();

    for (const auto &occupy : std::vector<std::function<void()>>{
             [&] { test::writeFile(socketPath(), "x"); },
             [&] { QDir().mkpath(socketPath()); },
             [&] { QFile::link(QStringLiteral("/tmp"), socketPath()); },
         }) {
        occupy();
        ControlServer server(root(), true);
        EXPECT_EQ(test::outcome([&] { server.start(echo); }),
                  QStringLiteral("KIV\u2019s control socket path is occupied by another file."));
        EXPECT_TRUE(QFileInfo(socketPath()).exists() || QFileInfo(socketPath()).isSymLink());
        QFile::remove(socketPath());
        QDir().rmdir(socketPath());
    }
}

TEST_F(ControlServerTest, LeavesAChosenSharedDataRootAsItIs)
{
    QDir().mkpath(root());
    ::chmod(QFile::encodeName(root()).constData(), 0755);
    ControlServer server(root(), false);
    server.start(echo);
    struct stat info = {};
    ::stat(QFile::encodeName(root()).constData(), &info);
    EXPECT_EQ(info.st_mode & 0777, 0755u);
    ::stat(QFile::encodeName(socketPath()).constData(), &info);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
}

TEST_F(ControlServerTest, ClosesConnectionsOfOtherAccountsUnread)
{
    if (::getuid() != 0) {
        GTEST_SKIP() << "needs root to act as another account";
    }
    const passwd *nobody = ::getpwnam("nobody");
    ASSERT_NE(nobody, nullptr);
    QDir().mkpath(root());
    ControlServer server(root(), false);
    server.start(echo);
    // Open the path for the test only: the peer check, not the file mode, must turn nobody away.
    ::chmod(QFile::encodeName(root()).constData(), 0755);
    ::chmod(QFileInfo(root()).path().toUtf8().constData(), 0755);
    ::chmod(QFile::encodeName(socketPath()).constData(), 0666);
    const std::string path = QFile::encodeName(socketPath()).toStdString();
    const pid_t child = ::fork();
    if (child == 0) {
        if (::setgid(nobody->pw_gid) != 0 || ::setuid(nobody->pw_uid) != 0) {
            ::_exit(3);
        }
        const int descriptor = ::socket(AF_UNIX, SOCK_STREAM, 0);
        const sockaddr_un address = front::ControlSocket::address(path);
        if (::connect(descriptor, reinterpret_cast<const sockaddr *>(&address), sizeof address) != 0) {
            ::_exit(4);
        }
        const char line[] = "{\"id\":\"A\",\"command\":\"ping\",\"arguments\":{}}\n";
        ::send(descriptor, line, sizeof line - 1, MSG_NOSIGNAL);
        char buffer[16];
        // An end of stream or a reset: either way nothing was answered.
        ::_exit(::read(descriptor, buffer, sizeof buffer) > 0 ? 5 : 0);
    }
    int status = -1;
    test::waitUntil([&] { return ::waitpid(child, &status, WNOHANG) == child; }, std::chrono::seconds(20));
    EXPECT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST_F(ControlServerTest, ServesSixteenAtATimeAndStopsWithHandlersRunning)
{
    int running = 0;
    int mostRunning = 0;
    bool release = false;
    ControlServer server(root(), true);
    server.start([&](ControlRequest request, CancellationToken cancel,
                     ControlServer::Notes) -> QCoro::Task<ControlResponse> {
        mostRunning = std::max(mostRunning, ++running);
        while (!release && !cancel.isCancelled()) {
            QTimer timer;
            timer.start(10);
            co_await timer;
        }
        --running;
        co_return ControlResponse{request.id, true, "done", std::nullopt};
    });
    std::vector<std::unique_ptr<RawClient>> clients;
    for (int index = 0; index < 16; ++index) {
        clients.push_back(std::make_unique<RawClient>(socketPath()));
        clients.back()->send(R"({"id":"A","command":"wait","arguments":{}})"
                             "\n");
    }
    ASSERT_TRUE(test::waitUntil([&] { return running == 16; }));
    // A seventeenth waits for a place rather than being turned away.
    RawClient extra(socketPath());
    extra.send(R"({"id":"X","command":"wait","arguments":{}})"
               "\n");
    EXPECT_TRUE(extra.connected);

    release = true;
    EXPECT_TRUE(clients.front()->answer().contains(QStringLiteral("\"done\"")));
    EXPECT_TRUE(extra.answer().contains(QStringLiteral("\"done\"")));
    ASSERT_TRUE(test::waitUntil([&] { return running == 0; }));
    EXPECT_EQ(mostRunning, 16);

    // A stop while a handler runs ends the client's connection at once, without a reply, and a
    // shut-down returns once the handler has finished.
    release = false;
    RawClient waiting(socketPath());
    waiting.send(R"({"id":"W","command":"wait","arguments":{}})"
                 "\n");
    ASSERT_TRUE(test::waitUntil([&] { return running == 1; }));
    QCoro::waitFor(server.shutdown());
    EXPECT_EQ(running, 0);
    EXPECT_EQ(waiting.answer(), QString());
    EXPECT_FALSE(QFileInfo::exists(socketPath()));
    server.start(echo);
    EXPECT_EQ(send(ControlRequest{"R", "ping", {}}), QStringLiteral("echo ping"));
}

// Notes sent while a request runs reach a client that asks for them, in order and before its
// reply; a client that does not ask (an older one) reads its one reply line and nothing else.
TEST_F(ControlServerTest, NotesGoAheadOfTheReplyOnlyToAClientThatAsksForThem)
{
    std::atomic<bool> notesShown = false;
    bool askedForNotes = false;
    ControlServer server(root(), true);
    server.start([&](ControlRequest request, CancellationToken cancel,
                     ControlServer::Notes notes) -> QCoro::Task<ControlResponse> {
        askedForNotes = static_cast<bool>(notes);
        if (notes) {
            notes(QStringLiteral("Waiting for \u201cdb\u201d (PID 7) to stop."));
            notes(QStringLiteral("Still waiting."));
            // The reply waits until the client has shown both notes: only notes sent ahead of
            // it let the request finish.
            while (!notesShown && !cancel.isCancelled()) {
                QTimer timer;
                timer.start(10);
                co_await timer;
            }
        }
        co_return ControlResponse{request.id, true, "done", std::nullopt};
    });

    std::vector<std::string> shown;
    std::string reply;
    std::atomic<bool> done = false;
    std::thread client([&] {
        try {
            reply = front::ControlClient::send(ControlRequest{"N", "services.start", {}},
                                               QFile::encodeName(root()).toStdString(),
                                               ControlResponse::Data::kept,
                                               [&](const std::string &note) {
                                                   shown.push_back(note);
                                                   notesShown = shown.size() == 2;
                                               })
                        .message;
        } catch (const front::FrontError &error) {
            reply = error.what();
        }
        done = true;
    });
    if (!test::waitUntil([&] { return done.load(); }, std::chrono::seconds(30))) {
        server.stop();
    }
    client.join();
    EXPECT_TRUE(askedForNotes);
    EXPECT_EQ(shown,
              (std::vector<std::string>{"Waiting for \u201cdb\u201d (PID 7) to stop.", "Still waiting."}));
    EXPECT_EQ(reply, "done");

    RawClient older(socketPath());
    older.send(R"({"id":"O","command":"services.start","arguments":{}})"
               "\n");
    const std::string answer = older.answer().toStdString();
    EXPECT_FALSE(askedForNotes);
    ASSERT_EQ(std::count(answer.begin(), answer.end(), '\n'), 1) << answer;
    EXPECT_EQ(ControlResponse::fromJson(answer.substr(0, answer.size() - 1)).message, "done");
}

TEST_F(ControlServerTest, IdleClientsGiveTheirPlacesToNewOnesOldestFirst)
{
    ControlServer server(root(), true);
    server.start(echo);
    std::vector<std::unique_ptr<RawClient>> idle;
    for (int index = 0; index < 16; ++index) {
        idle.push_back(std::make_unique<RawClient>(socketPath()));
        idle.back()->send(R"({"id":"I")");
    }
    // The server accepts in order, so this one comes after all sixteen hold their places.
    EXPECT_EQ(send(ControlRequest{"A", "ping", {}}), QStringLiteral("echo ping"));
    EXPECT_EQ(idle.front()->answer(), QString());
    EXPECT_TRUE(idle.front()->endedByServer) << "the oldest idle client was closed";
    EXPECT_EQ(send(ControlRequest{"B", "ping", {}}), QStringLiteral("echo ping"));
}

TEST_F(ControlServerTest, AnswersEveryWaitingClientBesideAFloodOfConnectionsClosedAtOnce)
{
    ControlServer server(root(), true);
    server.start(echo);
    const std::string rootPath = QFile::encodeName(root()).toStdString();
    std::atomic<bool> flooding = true;
    std::vector<std::thread> flood;
    for (int index = 0; index < 4; ++index) {
        flood.emplace_back([&] {
            while (flooding) {
                RawClient closedAtOnce(socketPath());
            }
        });
    }
    constexpr int clients = 64;
    constexpr int pingsEach = 20;
    std::atomic<int> answered = 0;
    std::atomic<int> finished = 0;
    std::vector<std::thread> pinging;
    for (int index = 0; index < clients; ++index) {
        pinging.emplace_back([&] {
            for (int ping = 0; ping < pingsEach; ++ping) {
                try {
                    if (front::ControlClient::send(ControlRequest{"P", "ping", {}}, rootPath).message ==
                        "echo ping") {
                        ++answered;
                    }
                } catch (const front::FrontError &) {
                }
            }
            ++finished;
        });
    }
    test::waitUntil([&] { return finished == clients; }, std::chrono::seconds(120));
    flooding = false;
    for (std::thread &each : pinging) {
        each.join();
    }
    for (std::thread &each : flood) {
        each.join();
    }
    EXPECT_EQ(answered, clients * pingsEach);
}

TEST_F(ControlServerTest, ARequestTrickledInSlowlyIsClosedAtTheDeadlineOfTheWholeRequest)
{
    ControlServer server(root(), true);
    server.start(echo);
    RawClient slow(socketPath());
    // One byte every two seconds never reaches any limit per read; only the deadline of the
    // whole request ends it.
    std::atomic<bool> closed = false;
    std::thread trickle([&] {
        for (int index = 0; index < 30 && !closed; ++index) {
            slow.send("{");
            std::this_thread::sleep_for(std::chrono::seconds(2));
        }
    });
    EXPECT_EQ(slow.answer(), QString());
    EXPECT_TRUE(slow.endedByServer);
    closed = true;
    trickle.join();
}

} // namespace
} // namespace kiv
