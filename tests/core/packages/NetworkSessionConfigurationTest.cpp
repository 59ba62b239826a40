// A download session's connections end with the program. The session's last copy hands its
// connections to deleteLater, and that copy often goes after the event loop has ended (a test's
// fixture after the test, the app's managers after the window closed). Left undeleted, the
// connections' thread runs on into the program's static teardown, where the TLS back end it uses
// is unloaded under it: a crash at exit after every test passed.

#include "core/packages/transfer/NetworkSessionConfiguration.h"

#include <cstdio>
#include <cstdlib>

#include <unistd.h>

#include <QDir>
#include <QFile>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QProcess>
#include <QTcpServer>
#include <QTcpSocket>

#include <gtest/gtest.h>

#include "support/EventWait.h"

namespace kiv {
namespace {

constexpr const char *childVariable = "KIV_TEST_SESSION_AT_EXIT";

/// True while the thread of a network session's connections runs in this process (the kernel
/// keeps the first 15 bytes of a thread's name).
bool connectionThreadRuns()
{
    const QDir tasks(QStringLiteral("/proc/self/task"));
    for (const QString &task : tasks.entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        QFile name(tasks.filePath(task + QStringLiteral("/comm")));
        if (name.open(QIODevice::ReadOnly) && name.readAll().startsWith("QNetworkAccessM")) {
            return true;
        }
    }
    return false;
}

void failWhenTheConnectionThreadRuns()
{
    // A thread told to end leaves /proc a moment after it finished its work; one never told to
    // end stays there. No event loop runs any more here, so the wait is a plain bounded poll.
    for (int tries = 0; tries < 200 && connectionThreadRuns(); ++tries) {
        ::usleep(10'000);
    }
    if (connectionThreadRuns()) {
        std::fputs("the network session's connection thread outlived main\n", stderr);
        std::fflush(stderr);
        ::_exit(3);
    }
}

/// The program's own part: one request on a shared session, whose last copy goes with the test.
void requestOnASessionThatEndsWithTheTest()
{
    QTcpServer server;
    ASSERT_TRUE(server.listen(QHostAddress::LocalHost, 0));
    QObject::connect(&server, &QTcpServer::newConnection, &server, [&server] {
        QTcpSocket *socket = server.nextPendingConnection();
        QObject::connect(socket, &QTcpSocket::readyRead, socket, [socket] {
            if (socket->readAll().contains("\r\n\r\n")) {
                socket->write("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
            }
        });
    });
    const NetworkSessionConfiguration session = NetworkSessionConfiguration::shared();
    QNetworkReply *reply = session.connections->get(
        QNetworkRequest(QUrl(QStringLiteral("http://127.0.0.1:%1/").arg(server.serverPort()))));
    ASSERT_TRUE(test::waitUntil([reply] { return reply->isFinished(); }, std::chrono::seconds(20)));
    EXPECT_EQ(reply->readAll(), "ok");
    reply->deleteLater();
    ASSERT_TRUE(connectionThreadRuns()) << "the request ran without the session's connection thread";
    std::atexit(failWhenTheConnectionThreadRuns);
}

TEST(NetworkSessionAtExit, TheConnectionThreadEndsBeforeTheProgramDoes)
{
    if (qEnvironmentVariableIsSet(childVariable)) {
        requestOnASessionThatEndsWithTheTest();
        return;
    }
    QProcess program;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QString::fromLatin1(childVariable), QStringLiteral("1"));
    program.setProcessEnvironment(environment);
    program.setProcessChannelMode(QProcess::MergedChannels);
    program.start(
        QCoreApplication::applicationFilePath(),
        {QStringLiteral("--gtest_filter=NetworkSessionAtExit.TheConnectionThreadEndsBeforeTheProgramDoes")});
    ASSERT_TRUE(test::waitUntil([&program] { return program.state() == QProcess::NotRunning; },
                                std::chrono::seconds(60)));
    const QString output = QString::fromUtf8(program.readAll());
    EXPECT_EQ(program.exitStatus(), QProcess::NormalExit) << output.toStdString();
    EXPECT_EQ(program.exitCode(), 0) << output.toStdString();
    EXPECT_TRUE(output.contains(QStringLiteral("[  PASSED  ] 1 test."))) << output.toStdString();
}

} // namespace
} // namespace kiv
