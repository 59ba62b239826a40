#include "core/packages/transfer/TrustedHTTPTransfer.h"

#include <QHostAddress>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>

#include <qcoro/qcorotimer.h>

#include <gtest/gtest.h>

#include "core/foundation/KIVError.h"
#include "core/foundation/SyncWait.h"
#include "core/packages/transfer/NetworkTransportError.h"
#include "core/packages/transfer/OnDemandNetworkSession.h"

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

/// A far end that is up once the test opens its gate (or fails then with `failure`), counting the
/// starts asked.
class StartedLater final : public OnDemandNetworkSession
{
public:
    QCoro::Task<NetworkSessionConfiguration> ready() override
    {
        ++asked;
        gate.setSingleShot(true);
        gate.start(std::chrono::hours(1));
        co_await gate;
        if (failure) {
            throw KIVError(*failure);
        }
        co_return NetworkSessionConfiguration{};
    }

    /// Lets the waiting start go on.
    void open() { gate.start(0); }

    int asked = 0;
    std::optional<QString> failure;
    QTimer gate;
};

TEST(TrustedHTTPTransfer, AnOnDemandSessionIsStartedByTheTransferAndWaitedFor)
{
    int requests = 0;
    QTcpServer server;
    ASSERT_TRUE(server.listen(QHostAddress::LocalHost));
    QObject::connect(&server, &QTcpServer::newConnection, &server, [&server, &requests] {
        ++requests;
        QTcpSocket *socket = server.nextPendingConnection();
        QObject::connect(socket, &QTcpSocket::readyRead, socket, [socket] {
            if (socket->readAll().contains("\r\n\r\n")) {
                socket->write("HTTP/1.1 200 OK\r\nContent-Length: 7\r\nConnection: close\r\n\r\npayload");
                socket->disconnectFromHost();
            }
        });
    });
    const QUrl url(QStringLiteral("http://127.0.0.1:%1/catalogue.json").arg(server.serverPort()));
    const auto transfer = [&url](const std::shared_ptr<StartedLater> &far, QByteArray &body) {
        TrustedHTTPTransfer::Settings settings;
        settings.acceptsURL = [](const QUrl &) { return true; };
        settings.session = NetworkSessionConfiguration{.onDemand = far};
        TrustedHTTPTransfer::Hooks hooks;
        hooks.bodyArrived = [&body](QByteArrayView chunk) { body += chunk.toByteArray(); };
        return TrustedHTTPTransfer::run(url, std::move(settings), std::move(hooks), CancellationToken());
    };

    // Nothing is requested until the far end is up; then the request goes out.
    const auto far = std::make_shared<StartedLater>();
    QTimer::singleShot(0, &server, [&] {
        EXPECT_EQ(far->asked, 1);
        EXPECT_EQ(requests, 0);
        far->open();
    });
    QByteArray body;
    syncWait(transfer(far, body));
    EXPECT_EQ(body, QByteArray("payload"));
    EXPECT_EQ(requests, 1);

    // A far end that cannot start ends the transfer with its sentence, and nothing is requested.
    const auto broken = std::make_shared<StartedLater>();
    broken->failure = QStringLiteral("The host did not start.");
    QTimer::singleShot(0, &server, [&] { broken->open(); });
    QByteArray none;
    try {
        syncWait(transfer(broken, none));
        ADD_FAILURE() << "the transfer ran without its far end";
    } catch (const KIVError &error) {
        EXPECT_EQ(error.message(), QStringLiteral("The host did not start."));
    }
    EXPECT_EQ(requests, 1);
}

} // namespace
} // namespace kiv
