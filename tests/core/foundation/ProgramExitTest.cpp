#include "core/foundation/ProgramExit.h"

#include <atomic>

#include <QDir>
#include <QFile>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QPointer>
#include <QTcpServer>
#include <QTcpSocket>
#include <QThreadPool>

#include <gtest/gtest.h>

#include "support/EventWait.h"
#include "support/LoopbackPorts.h"

namespace kiv {
namespace {

using namespace Qt::StringLiterals;

// The last thing a program does before `main` returns: a session deleted on the way out must not
// leave its connection thread running into the exit handlers.
TEST(ProgramExit, NoConnectionThreadOfADeletedSessionIsLeft)
{
    QTcpServer server;
    ASSERT_TRUE(server.listen(QHostAddress::LocalHost, test::freeLoopbackPort()));
    QObject::connect(&server, &QTcpServer::newConnection, &server, [&server] {
        QTcpSocket *client = server.nextPendingConnection();
        QObject::connect(client, &QTcpSocket::readyRead, client, [client] {
            client->readAll();
            client->write("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
        });
    });
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        auto *session = new QNetworkAccessManager;
        QPointer<QNetworkReply> reply =
            session->get(QNetworkRequest(QUrl(u"http://127.0.0.1:%1/"_s.arg(server.serverPort()))));
        ASSERT_TRUE(test::waitUntil([&] { return reply->isFinished(); }));
        EXPECT_EQ(reply->readAll(), "ok");
        ASSERT_EQ(ProgramExit::connectionThreadCount(), 1)
            << "an HTTP session runs its connections on a thread";
        session->deleteLater();
        ProgramExit::settle();
        EXPECT_EQ(ProgramExit::connectionThreadCount(), 0);
    }
}

/// The threads of this process that Qt's thread pools run.
int pooledThreadCount()
{
    int count = 0;
    const QDir tasks(u"/proc/self/task"_s);
    for (const QString &task : tasks.entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        QFile comm(tasks.filePath(task) + u"/comm"_s);
        if (comm.open(QIODevice::ReadOnly) && comm.readAll().trimmed() == "Thread (pooled)") {
            ++count;
        }
    }
    return count;
}

// An idle pooled thread leaves the process by itself when its expiry time has passed, at any
// moment: one of the program's own pools must have none left when `main` returns.
TEST(ProgramExit, NoThreadOfALifelongPoolIsLeft)
{
    QThreadPool *pool = ProgramExit::lifelongPool(2, std::chrono::minutes(5));
    std::atomic<bool> ran = false;
    pool->start([&ran] { ran = true; });
    ASSERT_TRUE(test::waitUntil([&ran] { return ran.load(); }));
    EXPECT_EQ(pooledThreadCount(), 1) << "the thread waits for more work";
    ProgramExit::settle();
    EXPECT_EQ(pooledThreadCount(), 0);
}

} // namespace
} // namespace kiv
