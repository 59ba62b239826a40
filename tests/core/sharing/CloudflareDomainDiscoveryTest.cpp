#include <QFileInfo>
#include <QNetworkProxy>
#include <QTcpServer>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include "TunnelTestSupport.h"
#include "core/sharing/CloudflareAccountCertificate.h"
#include "core/sharing/CloudflareDomainDiscovery.h"
#include "core/sharing/TunnelManager.h"
#include "package-kit/LoopbackPackageOrigin.h"
#include "support/EventWait.h"

namespace kiv {
namespace {

using test::awaitOutcome;
using test::awaitWithin;
using test::outcome;

const QString zone = QStringLiteral("0123456789abcdef0123456789abcdef");
const QString account = QStringLiteral("fedcba9876543210fedcba9876543210");
const QString certificateMessage = QStringLiteral(
    "KIV could not read the connected Cloudflare domain. Reconnect Cloudflare to choose a domain.");

QByteArray tokenBlock(const QByteArray &payload)
{
    return "-----BEGIN ARGO TUNNEL TOKEN-----\n" + payload.toBase64() + "\n-----END ARGO TUNNEL TOKEN-----\n";
}

QByteArray certificateFile(const QString &endpoint = {}, const QString &token = QStringLiteral("api-token-1"))
{
    QByteArray payload = QStringLiteral(R"({"zoneID":"%1","accountID":"%2","apiToken":"%3")")
                             .arg(zone.toUpper(), account, token)
                             .toUtf8();
    if (!endpoint.isNull()) {
        payload += ",\"endpoint\":\"" + endpoint.toUtf8() + "\"";
    }
    payload += "}";
    return "-----BEGIN PRIVATE KEY-----\nAAAA\n-----END PRIVATE KEY-----\n" + tokenBlock(payload);
}

QString readOutcome(const QByteArray &data)
{
    return outcome([&] { CloudflareAccountCertificate::fromData(data); });
}

TEST(CloudflareAccountCertificate, ReadsTheTokenBlockOfTheAccountCertificate)
{
    const CloudflareAccountCertificate read =
        CloudflareAccountCertificate::fromData(certificateFile(QStringLiteral("FED")));
    EXPECT_EQ(read.zoneID, zone);
    EXPECT_EQ(read.accountID, account);
    EXPECT_EQ(read.endpoint, QStringLiteral("fed"));
    EXPECT_EQ(read.fingerprint.size(), 64);
    const QNetworkRequest request = read.zoneRequest(CloudflareEndpoints{});
    EXPECT_EQ(request.url(), QUrl(QStringLiteral("https://api.fed.cloudflare.com/client/v4/zones/") + zone));
    EXPECT_EQ(request.rawHeader("Authorization"), QByteArray("Bearer api-token-1"));
    EXPECT_NE(CloudflareAccountCertificate::fromData(certificateFile() + "\n").fingerprint, read.fingerprint);

    QByteArray wrapped = certificateFile();
    const qsizetype body = wrapped.indexOf("TOKEN-----\n") + 11;
    wrapped.insert(body + 4, "\n  \n");
    EXPECT_EQ(readOutcome(wrapped), QStringLiteral("ok")) << "white space inside the body is ignored";

    struct Case
    {
        const char *label;
        QByteArray data;
        QString message;
    };
    const Case cases[] = {
        {"two blocks", certificateFile() + tokenBlock("{}"), certificateMessage},
        {"no block", QByteArray("-----BEGIN PRIVATE KEY-----\nAAAA\n-----END PRIVATE KEY-----\n"),
         certificateMessage},
        {"token with a space", certificateFile({}, QStringLiteral("api token")), certificateMessage},
        {"token of 16,384", certificateFile({}, QString(16'384, QLatin1Char('t'))), certificateMessage},
        {"token of 16,383", certificateFile({}, QString(16'383, QLatin1Char('t'))), QStringLiteral("ok")},
        {"other endpoint", certificateFile(QStringLiteral("eu")),
         QStringLiteral("This Cloudflare account uses an unsupported API endpoint.")},
        {"other endpoint and a bad token", certificateFile(QStringLiteral("eu"), QStringLiteral("a b")),
         certificateMessage},
        {"not UTF-8", QByteArray("\xff\xfe") + certificateFile(), certificateMessage},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        EXPECT_EQ(readOutcome(c.data), c.message);
    }
}

/// The account API played on loopback over HTTPS with the test authority.
struct AccountAPI
{
    QTemporaryDir served;
    test::LoopbackPackageOrigin origin{served.path(), {test::LoopbackPackageOrigin::primaryHost}};
    const QString path = QStringLiteral("client/v4/zones/") + zone;

    CloudflareDomainDiscovery discovery() const
    {
        const NetworkSessionConfiguration session = origin.sessionConfiguration();
        CloudflareDomainDiscovery::Transport transport = [session](QNetworkRequest request,
                                                                   CancellationToken cancel) {
            return CloudflareDomainDiscovery::request(std::move(request), cancel, session.tls, session.proxy);
        };
        return CloudflareDomainDiscovery(transport,
                                         CloudflareEndpoints{test::LoopbackPackageOrigin::primaryHost,
                                                             test::LoopbackPackageOrigin::primaryHost, -1});
    }

    void answer(const QString &name, const QString &zoneID = zone)
    {
        origin.publish(
            path,
            QStringLiteral(
                R"({"success":true,"errors":[],"result":{"id":"%1","name":"%2","account":{"id":"%3"}}})")
                .arg(zoneID, name, account.toUpper())
                .toUtf8());
    }
};

TEST(CloudflareDomainDiscovery, PublishesAndCachesTheAuthorizedDomain)
{
    AccountAPI api;
    api.answer(QStringLiteral("Example.COM"));
    test::TunnelWorkspace workspace;
    test::writeFileKeepingMode(workspace.root().file(QStringLiteral("cloudflare/cert.pem")),
                               certificateFile());
    const QString cache = workspace.root().file(QStringLiteral("cloudflare/authorized-domain.json"));
    {
        TunnelManager manager(workspace.root(), std::nullopt, api.discovery());
        const std::vector<CloudflareDomain> domains = awaitWithin(manager.refreshAuthorizedDomains());
        ASSERT_EQ(domains.size(), 1u);
        EXPECT_EQ(domains[0], (CloudflareDomain{zone, QStringLiteral("example.com")}));
        EXPECT_EQ(manager.authorizedDomains(), domains);
        EXPECT_FALSE(manager.isLoadingDomains());
        EXPECT_EQ(test::modeOf(cache), 0600u);
        EXPECT_EQ(api.origin.requestCount(QLatin1Char('/') + api.path), 1);
    }
    // A new manager offers the cached domain at once; a server failure keeps it offered.
    api.origin.setFault(QLatin1Char('/') + api.path, {.failureCount = 1, .failureStatus = 500});
    TunnelManager manager(workspace.root(), std::nullopt, api.discovery());
    ASSERT_EQ(manager.authorizedDomains().size(), 1u);
    EXPECT_EQ(awaitOutcome(manager.refreshAuthorizedDomains()),
              QStringLiteral("Cloudflare did not return the authorized domain. Try again."));
    EXPECT_EQ(manager.authorizedDomains().size(), 1u);
    EXPECT_EQ(manager.domainDiscoveryError(),
              QStringLiteral("Cloudflare did not return the authorized domain. Try again."));
    EXPECT_TRUE(QFileInfo::exists(cache));
}

TEST(CloudflareDomainDiscovery, RefusedAuthorizationEmptiesTheListAndDeletesTheCache)
{
    AccountAPI api;
    api.answer(QStringLiteral("example.com"));
    test::TunnelWorkspace workspace;
    test::writeFileKeepingMode(workspace.root().file(QStringLiteral("cloudflare/cert.pem")),
                               certificateFile());
    const QString cache = workspace.root().file(QStringLiteral("cloudflare/authorized-domain.json"));
    TunnelManager manager(workspace.root(), std::nullopt, api.discovery());
    awaitWithin(manager.refreshAuthorizedDomains());
    ASSERT_TRUE(QFileInfo::exists(cache));

    api.origin.setFault(QLatin1Char('/') + api.path, {.failureCount = 1, .failureStatus = 403});
    const QString refused =
        QStringLiteral("Cloudflare could not authorize this domain. Reconnect Cloudflare to renew access.");
    EXPECT_EQ(awaitOutcome(manager.refreshAuthorizedDomains()), refused);
    EXPECT_TRUE(manager.authorizedDomains().empty());
    EXPECT_FALSE(QFileInfo::exists(cache));
    EXPECT_EQ(manager.domainDiscoveryError(), refused);
}

TEST(CloudflareDomainDiscovery, RefusesAnswersThatNameAnotherZoneOrALocalName)
{
    const CloudflareAccountCertificate certificate =
        CloudflareAccountCertificate::fromData(certificateFile());
    const QString response = QStringLiteral("Cloudflare did not return the authorized domain. Try again.");
    struct Case
    {
        const char *label;
        QString name;
        QString zoneID;
    };
    const Case cases[] = {
        {"another zone", QStringLiteral("example.com"), QStringLiteral("00000000000000000000000000000000")},
        {"local name", QStringLiteral("site.test"), zone},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        AccountAPI api;
        api.answer(c.name, c.zoneID);
        EXPECT_EQ(awaitOutcome(api.discovery().domain(certificate, {})), response);
    }
    {
        test::TunnelWorkspace workspace;
        TunnelManager manager(workspace.root());
        EXPECT_EQ(awaitOutcome(manager.refreshAuthorizedDomains()), certificateMessage);
        EXPECT_EQ(manager.domainDiscoveryError(), certificateMessage);
    }
}

// The account API accepts the connection and never answers: the request's own time-out ends the
// look-up as a transport failure, with its sentence, not as a silent cancellation.
TEST(CloudflareDomainDiscovery, AnAccountAPIThatNeverAnswersIsATransportFailure)
{
    QTcpServer silent;
    ASSERT_TRUE(silent.listen(QHostAddress::LocalHost));
    const QNetworkProxy proxy(QNetworkProxy::HttpProxy, QStringLiteral("127.0.0.1"), silent.serverPort());
    const CloudflareDomainDiscovery::Transport transport = [proxy](QNetworkRequest request,
                                                                   CancellationToken cancel) {
        request.setTransferTimeout(200); // the look-up's own 15 s, shortened
        return CloudflareDomainDiscovery::request(std::move(request), cancel, std::nullopt, proxy);
    };
    test::TunnelWorkspace workspace;
    test::writeFileKeepingMode(workspace.root().file(QStringLiteral("cloudflare/cert.pem")),
                               certificateFile());
    TunnelManager manager(workspace.root(), std::nullopt, CloudflareDomainDiscovery(transport));
    const QString unavailable =
        QStringLiteral("KIV could not load your Cloudflare domain. Check your connection and try again.");
    EXPECT_EQ(awaitOutcome(manager.refreshAuthorizedDomains()), unavailable);
    EXPECT_EQ(manager.domainDiscoveryError(), unavailable);
}

} // namespace
} // namespace kiv
