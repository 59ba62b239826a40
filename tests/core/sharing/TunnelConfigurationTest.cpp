#include <gtest/gtest.h>

#include "TunnelTestSupport.h"
#include "core/sharing/TunnelConfiguration.h"
#include "support/EventWait.h"

namespace kiv {
namespace {

using test::outcome;

const QString hostnameRefusal =
    QStringLiteral("Enter a public hostname on your Cloudflare domain, such as preview.example.com.");

TEST(TunnelConfiguration, AcceptsOnlyPublicHostnamesInNormalForm)
{
    struct Case
    {
        const char *hostname;
        bool accepted;
    };
    const Case cases[] = {
        {"preview.example.com", true},
        {"a-b.example.co.uk", true},
        {"localhost", false},
        {"site.test", false},
        {"printer.local", false},
        {"app.localhost", false},
        {"Preview.example.com", false},
        {"example", false},
        {"10.0.0.1", false},
        {"host.example.123", false},
        {"preview.example.com.", false},
        {" preview.example.com", false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.hostname);
        EXPECT_EQ(outcome([&] { TunnelConfiguration::validateHostname(QString::fromUtf8(c.hostname)); }),
                  c.accepted ? QStringLiteral("ok") : hostnameRefusal);
    }
}

TEST(TunnelConfiguration, ReadsTheAnnouncementsOfTheClientOutput)
{
    using TunnelConfiguration::quickURL;
    using TunnelConfiguration::readinessURL;
    EXPECT_EQ(readinessURL(QStringLiteral("INF Starting metrics server on 127.0.0.1:40123/metrics\n")),
              QUrl(QStringLiteral("http://127.0.0.1:40123/ready")));
    EXPECT_FALSE(readinessURL(QStringLiteral("Starting metrics server on 127.0.0.1:1023/metrics")));
    EXPECT_FALSE(readinessURL(QStringLiteral("Starting metrics server on 127.0.0.1:65536/metrics")));
    EXPECT_FALSE(readinessURL(QStringLiteral("Starting metrics server on [::1]:40123/metrics")));

    const QString address = QStringLiteral("https://big-red-fox.trycloudflare.com");
    for (const QString &after :
         {QStringLiteral(" |"), QStringLiteral("\n"), QStringLiteral("/"), QStringLiteral("|"), QString()}) {
        SCOPED_TRACE(after.toStdString());
        EXPECT_EQ(quickURL(QStringLiteral("INF |  ") + address + after), QUrl(address));
    }
    for (const QString &text : {address + QStringLiteral("x"), address + QStringLiteral("."),
                                QStringLiteral("https://Big-red.trycloudflare.com "),
                                QStringLiteral("http://big-red.trycloudflare.com "),
                                QStringLiteral("https://big--red.trycloudflare.com ")}) {
        SCOPED_TRACE(text.toStdString());
        EXPECT_FALSE(quickURL(text));
    }
}

TEST(TunnelConfiguration, WritesTheNamedConfigurationAndRefusesWhatItCannotRoute)
{
    const QString text = TunnelConfiguration::namedConfig(
        QStringLiteral("6FF42AE2-765D-4ADF-8112-31C55C1551EF"),
        {{QStringLiteral("blog.example.com"), 8100}, {QStringLiteral("shop.example.com"), 8101}},
        QStringLiteral("/data/cloudflare/credentials/my \"main\".json"));
    EXPECT_EQ(text, QStringLiteral("tunnel: 6ff42ae2-765d-4adf-8112-31c55c1551ef\n"
                                   "credentials-file: \"/data/cloudflare/credentials/my \\\"main\\\".json\"\n"
                                   "ingress:\n"
                                   "  - hostname: blog.example.com\n"
                                   "    service: http://127.0.0.1:8100\n"
                                   "  - hostname: shop.example.com\n"
                                   "    service: http://127.0.0.1:8101\n"
                                   "  - service: http_status:404"));
    const QString id = QStringLiteral("6ff42ae2-765d-4adf-8112-31c55c1551ef");
    EXPECT_EQ(outcome([&] { TunnelConfiguration::namedConfig(id, {}, QStringLiteral("/c.json")); }),
              QStringLiteral("Choose between 1 and 100 distinct public hostnames for this tunnel."));
    EXPECT_EQ(outcome([&] {
                  TunnelConfiguration::namedConfig(QStringLiteral("abc"),
                                                   {{QStringLiteral("a.example.com"), 8100}},
                                                   QStringLiteral("/c.json"));
              }),
              QStringLiteral("Choose a tunnel UUID and its local credentials file."));
    EXPECT_EQ(outcome([&] {
                  TunnelConfiguration::namedConfig(id, {{QStringLiteral("a.example.com"), 80}},
                                                   QStringLiteral("/c.json"));
              }),
              QStringLiteral("A tunnel origin port is invalid."));
}

TEST(TunnelConfiguration, ChecksCredentialsFilesBySizeAndKeys)
{
    QTemporaryDir folder;
    const QString id = QStringLiteral("6ff42ae2-765d-4adf-8112-31c55c1551ef");
    const QString mismatch = QStringLiteral(
        "The credentials file must be a Cloudflare tunnel JSON file matching this tunnel UUID.");
    const QByteArray good = QStringLiteral(R"({"AccountTag":"acc","TunnelSecret":"s","TunnelID":"%1"})")
                                .arg(id.toUpper())
                                .toUtf8();
    struct Case
    {
        const char *label;
        QByteArray content;
        bool accepted;
    };
    QByteArray padded = good;
    padded.insert(1, QByteArray(127'999 - good.size(), ' '));
    QByteArray tooLarge = padded;
    tooLarge.insert(1, ' ');
    const Case cases[] = {
        {"upper-case id", good, true},
        {"127,999 bytes", padded, true},
        {"128,000 bytes", tooLarge, false},
        {"empty secret",
         QStringLiteral(R"({"AccountTag":"acc","TunnelSecret":"","TunnelID":"%1"})").arg(id).toUtf8(), false},
        {"no account", QStringLiteral(R"({"TunnelSecret":"s","TunnelID":"%1"})").arg(id).toUtf8(), false},
        {"other tunnel",
         QByteArray(
             R"({"AccountTag":"a","TunnelSecret":"s","TunnelID":"3f2504e0-4f89-41d3-9a0c-0305e82c3301"})"),
         false},
        {"not JSON", QByteArray("TunnelID"), false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        const QString path = folder.filePath(QString::fromUtf8(c.label));
        test::writeFileKeepingMode(path, c.content);
        EXPECT_EQ(outcome([&] { TunnelConfiguration::validateCredentials(path, id); }),
                  c.accepted ? QStringLiteral("ok") : mismatch);
    }
}

TEST(TunnelConfiguration, ReadsTheTunnelOfAConnectorToken)
{
    const QByteArray payload =
        R"({"a":"account","t":"6FF42AE2-765D-4ADF-8112-31C55C1551EF","s":"c2VjcmV0~?>"})";
    const QString standard = QString::fromLatin1(payload.toBase64());
    const QString urlSafe =
        QString::fromLatin1(payload.toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals));
    ASSERT_NE(standard, urlSafe);
    EXPECT_EQ(TunnelConfiguration::tokenTunnelID(standard),
              QStringLiteral("6ff42ae2-765d-4adf-8112-31c55c1551ef"));
    EXPECT_EQ(TunnelConfiguration::tokenTunnelID(urlSafe),
              QStringLiteral("6ff42ae2-765d-4adf-8112-31c55c1551ef"));

    const QString paste =
        QStringLiteral("Paste only the Cloudflare connector token, without the installation command.");
    const QString notToken = QStringLiteral("This is not a Cloudflare tunnel connector token. Use the token "
                                            "from the tunnel's Add a replica screen.");
    struct Case
    {
        const char *label;
        QString token;
        QString message;
    };
    const Case cases[] = {
        {"installation command", QStringLiteral("sudo cloudflared service install ") + standard, paste},
        {"trailing line break", standard + QStringLiteral("\n"), paste},
        {"19 characters", QString(19, QLatin1Char('A')), paste},
        {"not a token", QString(24, QLatin1Char('A')), notToken},
        {"no secret",
         QString::fromLatin1(
             QByteArray(R"({"a":"x","t":"6ff42ae2-765d-4adf-8112-31c55c1551ef"})").toBase64()),
         notToken},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        EXPECT_EQ(outcome([&] { TunnelConfiguration::tokenTunnelID(c.token); }), c.message);
    }
}

} // namespace
} // namespace kiv
