#include "core/serving/SiteProxyTarget.h"

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include "core/foundation/KIVError.h"

namespace kiv {
namespace {

const QString originText = QStringLiteral("Use a loopback HTTP or HTTPS origin, such as "
                                          "http://127.0.0.1:3000, without credentials, paths, queries, or "
                                          "fragments.");
const QString portText = QStringLiteral("The proxy target port must be between 1 and 65535.");
const QString loopbackText = QStringLiteral("Proxy targets must be localhost, a 127.x.x.x address, or ::1. "
                                            "External hosts and DNS aliases are not allowed.");
const QString selfLoopText = QStringLiteral("A proxy cannot forward to its own listening port.");

template <typename Work> std::optional<QString> refusal(Work work)
{
    try {
        work();
        return std::nullopt;
    } catch (const KIVError &error) {
        return error.message();
    }
}

TEST(SiteProxyTarget, LoopbackOriginsBecomeDialAddresses)
{
    struct Case
    {
        QString text;
        QString dial;
        std::optional<QString> serverName;
    };
    const Case cases[] = {
        {QStringLiteral("http://127.0.0.1:3000"), QStringLiteral("127.0.0.1:3000"), std::nullopt},
        {QStringLiteral("https://localhost:8443/"), QStringLiteral("127.0.0.1:8443"),
         QStringLiteral("localhost")},
        {QStringLiteral("http://[::1]:5173"), QStringLiteral("[::1]:5173"), std::nullopt},
        {QStringLiteral("https://[::1]"), QStringLiteral("[::1]:443"), QStringLiteral("::1")},
        {QStringLiteral("http://127.1.2.3"), QStringLiteral("127.1.2.3:80"), std::nullopt},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text.toStdString());
        const SiteProxyTarget target(c.text);
        EXPECT_EQ(target.dialAddress, c.dial);
        EXPECT_EQ(target.tlsServerName, c.serverName);
        EXPECT_EQ(target.url.toString(), c.text);
    }
}

TEST(SiteProxyTarget, EverythingButALoopbackOriginIsRefusedWithItsSentence)
{
    struct Case
    {
        const char *text;
        const QString &sentence;
    };
    const Case cases[] = {
        {" http://127.0.0.1:3000", originText},
        {"http://127.0.0.1:3000\n", originText},
        {"http://127.0.0.1:3000/app", originText},
        {"http://user@127.0.0.1:3000", originText},
        {"http://127.0.0.1:3000?", originText},
        {"http://127.0.0.1:3000/?a=1", originText},
        {"http://127.0.0.1:3000#", originText},
        {"http://127.0.0.1:3000/%2e", originText},
        {"http://127.0.0.1\\:3000", originText},
        {"HTTP://127.0.0.1:3000", originText},
        {"ftp://127.0.0.1:3000", originText},
        {"127.0.0.1:3000", originText},
        {"http:127.0.0.1", originText},
        {"", originText},
        {"http://127.0.0.1:0", portText},
        {"http://127.0.0.1:70000", portText},
        {"http://example.com:70000", portText},
        {"http://example.com:3000", loopbackText},
        {"http://192.168.1.10:3000", loopbackText},
        {"http://127.0.0.1.example.com", loopbackText},
        {"http://[0:0:0:0:0:0:0:1]:3000", loopbackText},
        {"http://LOCALHOST:3000", loopbackText},
        {"http://127.0.0.01:3000", loopbackText},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(refusal([&] { SiteProxyTarget target(QString::fromLatin1(c.text)); }), c.sentence);
    }
}

TEST(SiteProxyTarget, TheDocumentRelaysEverythingFromTheSitePortAfterItsHeaders)
{
    const QByteArray bytes = SiteProxyTarget::configuration(
        QStringLiteral("https://localhost:8443"), 8123, {{QStringLiteral("x-demo"), QStringLiteral("1")}});
    const nlohmann::json document = nlohmann::json::parse(bytes.toStdString());
    const nlohmann::json expected = nlohmann::json::parse(R"({
        "admin": {"disabled": true},
        "apps": {"http": {"servers": {"site": {
            "listen": ["127.0.0.1:8123"],
            "automatic_https": {"disable": true},
            "routes": [{"handle": [
                {"handler": "headers", "response": {"deferred": true, "set": {"X-Demo": ["1"]}}},
                {"handler": "reverse_proxy",
                 "upstreams": [{"dial": "127.0.0.1:8443"}],
                 "transport": {"protocol": "http", "dial_timeout": 5000000000,
                               "response_header_timeout": 30000000000, "tls": {"server_name": "localhost"}},
                 "trusted_proxies": ["127.0.0.1/32", "::1/128"]}
            ]}]
        }}}}
    })");
    EXPECT_EQ(document, expected);
    EXPECT_EQ(bytes.toStdString(), expected.dump(2)) << "pretty-printed with sorted keys";

    const nlohmann::json plain = nlohmann::json::parse(
        SiteProxyTarget::configuration(QStringLiteral("http://127.0.0.1:3000"), 8123, {}).toStdString());
    const nlohmann::json &handle = plain["apps"]["http"]["servers"]["site"]["routes"][0]["handle"];
    ASSERT_EQ(handle.size(), 1u);
    EXPECT_EQ(handle[0]["handler"], "reverse_proxy");
    EXPECT_FALSE(handle[0]["transport"].contains("tls"));
}

TEST(SiteProxyTarget, TheDocumentRefusesAMissingTargetAndItsOwnPort)
{
    EXPECT_EQ(refusal([] { SiteProxyTarget::configuration(std::nullopt, 8123, {}); }),
              QStringLiteral("Enter an upstream address for this proxy site."));
    EXPECT_EQ(refusal([] { SiteProxyTarget::configuration(QString(), 8123, {}); }), originText);
    for (const char *own : {"http://localhost:8123", "http://127.0.0.1:8123/", "https://[::1]:8123"}) {
        EXPECT_EQ(refusal([own] { SiteProxyTarget::configuration(QString::fromLatin1(own), 8123, {}); }),
                  selfLoopText)
            << own;
    }
    for (const char *other : {"http://127.0.0.2:8123", "http://localhost"}) {
        EXPECT_FALSE(refusal([other] {
            SiteProxyTarget::configuration(QString::fromLatin1(other), 8123, {});
        })) << other;
    }
    EXPECT_EQ(refusal([] {
                  SiteProxyTarget::configuration(QStringLiteral("http://localhost:3000"), 8123,
                                                 {{QStringLiteral("Host"), QStringLiteral("x")}});
              }),
              QStringLiteral(
                  "\u2018Host\u2019 is not a supported custom response header. Use cache, security, CORS, or "
                  "X- headers; routing, authentication, and transport headers are managed by the server."));
}

} // namespace
} // namespace kiv
