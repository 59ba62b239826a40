#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/foundation/StoredJson.h"
#include "core/sharing/TunnelRoute.h"

namespace kiv {
namespace {

TEST(TunnelRoute, SavedListsKeepEveryFieldWithSortedKeys)
{
    const TunnelRoute route{QUuid::createUuid(), QUuid::createUuid(), QStringLiteral("blog.example.com")};
    const std::vector<NamedTunnel> named{{QStringLiteral("6ff42ae2-765d-4adf-8112-31c55c1551ef"),
                                          QStringLiteral(" Main "),
                                          QStringLiteral("/root/cloudflare/credentials/a.json"),
                                          {route}}};
    const QByteArray text = StoredJson::encode(nlohmann::json(named));
    EXPECT_LT(text.indexOf("credentialsPath"), text.indexOf("\"id\""));
    EXPECT_LT(text.indexOf("\"hostname\""), text.indexOf("\"siteID\""));
    EXPECT_TRUE(text.contains(StoredJson::uuid(route.siteID).toUtf8()));
    EXPECT_EQ(StoredJson::decode(text, QStringLiteral("test")).get<std::vector<NamedTunnel>>(), named);
}

TEST(TunnelRoute, ReadingChecksKeysAndTypes)
{
    const std::string route =
        R"({"id":"E621E1F8-C36C-495A-93FC-0C247A3E6E5F","siteID":"3F2504E0-4F89-41D3-9A0C-0305E82C3301","hostname":"a.example.com"})";
    struct Case
    {
        const char *label;
        std::string named;
        std::string remote;
        bool namedReads;
        bool remoteReads;
    };
    const Case cases[] = {
        {"routes missing", R"([{"id":"x","name":"n","credentialsPath":"/c"}])",
         R"([{"id":"x","name":"n","tokenFile":"/t"}])", true, false},
        {"routes null", R"([{"id":"x","name":"n","credentialsPath":"/c","routes":null}])",
         R"([{"id":"x","name":"n","tokenFile":"/t","routes":null}])", true, false},
        {"routes given", R"([{"id":"x","name":"n","credentialsPath":"/c","routes":[)" + route + "]}]",
         R"([{"id":"x","name":"n","tokenFile":"/t","routes":[)" + route + "]}]", true, true},
        {"site id not a UUID",
         R"([{"id":"x","name":"n","credentialsPath":"/c","routes":[{"id":"E621E1F8-C36C-495A-93FC-0C247A3E6E5F","siteID":"abc","hostname":"a.example.com"}]}])",
         R"([{"id":"x","name":"n","tokenFile":"/t","routes":[{"id":"E621E1F8-C36C-495A-93FC-0C247A3E6E5F","hostname":"a.example.com"}]}])",
         false, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        bool namedRead = true;
        try {
            nlohmann::json::parse(c.named).get<std::vector<NamedTunnel>>();
        } catch (...) {
            namedRead = false;
        }
        bool remoteRead = true;
        try {
            nlohmann::json::parse(c.remote).get<std::vector<RemoteTunnel>>();
        } catch (...) {
            remoteRead = false;
        }
        EXPECT_EQ(namedRead, c.namedReads);
        EXPECT_EQ(remoteRead, c.remoteReads);
    }
}

} // namespace
} // namespace kiv
