#include "core/serving/SitePort.h"

#include <atomic>
#include <thread>

#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QTcpServer>
#include <QTcpSocket>

#include <gtest/gtest.h>

#include "core/serving/LoopbackListener.h"
#include "core/serving/SiteHealthDelegate.h"
#include "support/EventWait.h"
#include "support/TestEnvironment.h"

namespace kiv {
namespace {

TEST(SitePort, PrivilegedAndImpossiblePortsAreNeverAvailable)
{
    for (const std::int64_t port :
         {std::int64_t{80}, std::int64_t{1023}, std::int64_t{65'536}, std::int64_t{-1}, std::int64_t{0}}) {
        EXPECT_FALSE(SitePort::isAvailable(port)) << port;
    }
}

TEST(SitePort, AListenerMakesThePortBusyUntilItCloses)
{
    QTcpServer server;
    ASSERT_TRUE(server.listen(QHostAddress::LocalHost, test::freeLoopbackPort()));
    const quint16 port = server.serverPort();
    EXPECT_FALSE(SitePort::isAvailable(port));
    server.close();
    EXPECT_TRUE(SitePort::isAvailable(port));
    EXPECT_TRUE(SitePort::isAvailable(port)) << "the probe itself leaves the port free";
}

TEST(SitePort, AServerStartsOnAPortWhileAnotherThreadProbesIt)
{
    // A probe that listened, even for a moment, would take the port from a server starting on
    // it then; and a child another thread forks meanwhile keeps a copy of every descriptor until
    // it runs its program, so the moment can last as long as that child takes.
    const quint16 port = test::freeLoopbackPort();
    std::atomic<bool> probing = true;
    std::thread probe([&] {
        for (int round = 0; round < 20'000; ++round) {
            (void)SitePort::isAvailable(port);
        }
        probing = false;
    });
    int refused = 0;
    int starts = 0;
    while (probing) {
        const LoopbackListener server = LoopbackListener::listen(port, 16);
        ++starts;
        if (!server.socket.isOpen()) {
            ++refused;
        }
    }
    probe.join();
    EXPECT_EQ(refused, 0) << "of " << starts << " starts";
}

TEST(SiteHealthDelegate, ARedirectIsTheAnswerAndItsTargetIsNeverAsked)
{
    QTcpServer server;
    ASSERT_TRUE(server.listen(QHostAddress::LocalHost));
    QByteArrayList requests;
    QObject::connect(&server, &QTcpServer::newConnection, [&] {
        QTcpSocket *socket = server.nextPendingConnection();
        QObject::connect(socket, &QTcpSocket::readyRead, socket, [socket, &requests] {
            const QByteArray request = socket->readAll();
            requests.append(request.left(request.indexOf("\r\n")));
            socket->write("HTTP/1.1 302 Found\r\nLocation: /elsewhere\r\nContent-Length: 0\r\nConnection: "
                          "close\r\n\r\n");
            socket->disconnectFromHost();
        });
    });
    QNetworkAccessManager network;
    const QUrl url(QStringLiteral("http://127.0.0.1:%1/health").arg(server.serverPort()));
    std::unique_ptr<QNetworkReply> reply(network.head(SiteHealthDelegate::request(url)));
    ASSERT_TRUE(test::waitUntil([&] { return reply->isFinished(); }));
    EXPECT_EQ(reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt(), 302);
    EXPECT_EQ(reply->rawHeader("Location"), "/elsewhere");
    EXPECT_EQ(requests, QByteArrayList{"HEAD /health HTTP/1.1"});
}

} // namespace
} // namespace kiv
