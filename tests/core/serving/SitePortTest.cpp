#include "core/serving/SitePort.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <string_view>
#include <thread>

#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QTcpServer>
#include <QTcpSocket>

#include <gtest/gtest.h>

#include "core/foundation/FileDescriptor.h"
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

/// A socket listening on `address`:`port` (IPv4 or IPv6 text), closed when it goes.
FileDescriptor listenOn(const char *address, quint16 port, bool v6Only)
{
    sockaddr_storage storage{};
    socklen_t length = 0;
    auto *v4 = reinterpret_cast<sockaddr_in *>(&storage);
    auto *v6 = reinterpret_cast<sockaddr_in6 *>(&storage);
    if (::inet_pton(AF_INET, address, &v4->sin_addr) == 1) {
        v4->sin_family = AF_INET;
        v4->sin_port = htons(port);
        length = sizeof *v4;
    } else if (::inet_pton(AF_INET6, address, &v6->sin6_addr) == 1) {
        v6->sin6_family = AF_INET6;
        v6->sin6_port = htons(port);
        length = sizeof *v6;
    }
    FileDescriptor socket(::socket(storage.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0));
    const int on = 1;
    const int only = v6Only ? 1 : 0;
    if (socket.isOpen() && storage.ss_family == AF_INET6) {
        ::setsockopt(socket.get(), IPPROTO_IPV6, IPV6_V6ONLY, &only, sizeof only);
    }
    if (!socket.isOpen() || ::setsockopt(socket.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0 ||
        ::bind(socket.get(), reinterpret_cast<const sockaddr *>(&storage), length) != 0 ||
        ::listen(socket.get(), 1) != 0) {
        return FileDescriptor();
    }
    return socket;
}

TEST(SitePort, AListenerIsSeenExactlyWhereItWouldRefuseAServer)
{
    struct Case
    {
        const char *address;
        bool v6Only;
        bool busy;
    };
    // Whether a server of ours could still listen on 127.0.0.1 beside the listener.
    const Case cases[] = {
        {"127.0.0.1", false, true},        {"0.0.0.0", false, true}, {"::", false, true},
        {"::ffff:127.0.0.1", false, true}, {"::", true, false},      {"::1", true, false},
        {"127.0.0.2", false, false},
    };
    // A machine may run without IPv6; its rows then say nothing.
    const bool ipv6 = listenOn("::1", test::freeLoopbackPort(), true).isOpen();
    for (const Case &each : cases) {
        if (!ipv6 && std::string_view(each.address).find(':') != std::string_view::npos) {
            continue;
        }
        const quint16 port = test::freeLoopbackPort();
        const FileDescriptor listener = listenOn(each.address, port, each.v6Only);
        ASSERT_TRUE(listener.isOpen()) << each.address;
        EXPECT_EQ(SitePort::isAvailable(port), !each.busy) << each.address << (each.v6Only ? " only" : "");
        const LoopbackListener server = LoopbackListener::listen(port, 1);
        EXPECT_EQ(server.socket.isOpen(), !each.busy) << "a server beside " << each.address;
    }
}

TEST(SitePort, AServerStartsOnAPortWhileAnotherThreadProbesIt)
{
    // A probe that listened, even for a moment, would take the port from a server starting on
    // it then (and a child another thread forks meanwhile keeps a copy of every descriptor until
    // it runs its program, so the moment can last as long as that child takes).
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
    // The kernel itself now and then refuses the bind that follows a listener's close on the same
    // port, with no probe at all (about once in millions of starts); a probe that listened made
    // about one start in five fail.
    EXPECT_LE(refused * 1'000, starts) << refused << " of " << starts << " starts refused";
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
