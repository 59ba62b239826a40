#include "core/packages/transfer/TrustedHTTPTransfer.h"

#include <QHostAddress>
#include <QTcpServer>
#include <QTcpSocket>

#include <gtest/gtest.h>

#include "core/foundation/KIVError.h"
#include "core/foundation/SyncWait.h"
#include "core/packages/transfer/NetworkTransportError.h"

namespace kiv {
namespace {

TEST(TrustedHTTPTransfer, TakesAReplyWithoutAnHTTPStatusAsATransportFailure)
{
    // A data: reply ends without an error and without any HTTP status: nothing a response check
    // could have judged, so it must not count as a finished download.
    TrustedHTTPTransfer::Settings settings;
    settings.acceptsURL = [](const QUrl &) { return true; };
    EXPECT_THROW(syncWait(TrustedHTTPTransfer::run(QUrl(QStringLiteral("data:,payload")), std::move(settings),
                                                   TrustedHTTPTransfer::Hooks{}, CancellationToken())),
                 NetworkTransportError);
}

TEST(TrustedHTTPTransfer, JudgesARedirectTargetAsTheServerWroteIt)
{
    // Every request is answered with a redirect whose target escapes an ordinary character.
    QTcpServer server;
    ASSERT_TRUE(server.listen(QHostAddress::LocalHost));
    QObject::connect(&server, &QTcpServer::newConnection, &server, [&server] {
        QTcpSocket *socket = server.nextPendingConnection();
        QObject::connect(socket, &QTcpSocket::readyRead, socket, [socket] {
            if (socket->readAll().contains("\r\n\r\n")) {
                socket->write("HTTP/1.1 302 Found\r\nLocation: /KIV%2Edmg\r\nContent-Length: 0\r\n"
                              "Connection: close\r\n\r\n");
                socket->disconnectFromHost();
            }
        });
    });
    TrustedHTTPTransfer::Settings settings;
    // The package origins' rule: no escape anywhere.
    settings.acceptsURL = [](const QUrl &url) { return !url.toString(QUrl::FullyEncoded).contains(u'%'); };
    TrustedHTTPTransfer::Hooks hooks;
    hooks.redirectRefused = [](const QUrl &, const TrustedHTTPTransfer::ResponseHead &) {
        throw KIVError(QStringLiteral("refused"));
    };
    const QUrl url(QStringLiteral("http://127.0.0.1:%1/KIV.dmg").arg(server.serverPort()));
    EXPECT_THROW(
        syncWait(TrustedHTTPTransfer::run(url, std::move(settings), std::move(hooks), CancellationToken())),
        KIVError);
}

} // namespace
} // namespace kiv
