#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "core/foundation/KIVError.h"
#include "core/projects/ProjectDecodingError.h"
#include "core/projects/ProjectNetworkConfiguration.h"
#include "core/sites/Site.h"
#include "support/TestEnvironment.h"

namespace kiv {
namespace {

using namespace Qt::StringLiterals;

const QString aliasesMessage =
    u"Project network aliases must be distinct .test hostnames, with no more than 50 aliases."_s;
const QString portsMessage = u"Project HTTP and HTTPS ports must be between 1024 and 65535."_s;

QString outcome(const std::string &text)
{
    try {
        nlohmann::json::parse(text).get<ProjectNetworkConfiguration>();
        return u"ok"_s;
    } catch (const KIVError &error) {
        return error.message();
    } catch (const ProjectDecodingError &) {
        return u"decoding"_s;
    }
}

std::string aliasArray(int count)
{
    std::string aliases;
    for (int index = 0; index < count; ++index) {
        aliases += (index == 0 ? "\"a" : ",\"a") + std::to_string(index) + ".test\"";
    }
    return "{\"aliases\": [" + aliases + "]}";
}

Site siteOnPort(std::int64_t port)
{
    Site site;
    site.name = u"Blog"_s;
    site.localHost = u"blog.test"_s;
    site.port = port;
    return site;
}

TEST(ProjectNetworkConfiguration, DecodesAndValidatesTheNetworkObject)
{
    const struct
    {
        const char *label;
        std::string text;
        QString expected;
    } cases[] = {
        {"empty object", "{}", u"ok"_s},
        {"all five", R"({"hostname": "Blog.test", "aliases": ["www.blog.test"], "httpPort": 8100,
                         "httpsEnabled": true, "httpsPort": 9100})",
         u"ok"_s},
        {"null is no preference", R"({"hostname": null, "httpsPort": null})", u"ok"_s},
        {"unsupported keys, sorted", R"({"ssl": true, "host": "x.test", "hostname": "a.test"})",
         u"Unsupported project network settings: host, ssl."_s},
        {"port of another type", R"({"httpPort": "8100"})", u"decoding"_s},
        {"aliases of another type", R"({"aliases": "a.test"})", u"decoding"_s},
        {"empty alias list", R"({"aliases": []})", u"ok"_s},
        {"50 aliases", aliasArray(50), u"ok"_s},
        {"51 aliases", aliasArray(51), aliasesMessage},
        {"aliases differing in case", R"({"aliases": ["a.test", "A.test"]})", aliasesMessage},
        {"alias equal to the hostname", R"({"hostname": "Blog.test", "aliases": ["blog.test"]})",
         aliasesMessage},
        {"port 1023", R"({"httpPort": 1023})", portsMessage},
        {"port 65536", R"({"httpsPort": 65536})", portsMessage},
        {"ports 1024 and 65535", R"({"httpPort": 1024, "httpsPort": 65535})", u"ok"_s},
        {"equal ports", R"({"httpPort": 9000, "httpsPort": 9000})",
         u"HTTP and HTTPS must use different local ports."_s},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.label);
        EXPECT_EQ(outcome(c.text), c.expected);
    }
    // Host names are refused by the site model's own rule, whatever its sentence.
    for (const char *hostname : {"blog.localhost", "my blog.test", "http://blog.test"}) {
        SCOPED_TRACE(hostname);
        const QString message = outcome(std::string(R"({"hostname": ")") + hostname + "\"}");
        EXPECT_NE(message, u"ok"_s);
        EXPECT_NE(message, u"decoding"_s);
    }
}

TEST(ProjectNetworkConfiguration, AppliesOnlyWhatItNames)
{
    Site site = siteOnPort(8100);
    site.aliases = {u"www.blog.test"_s};
    site.httpsEnabled = true;
    site.httpsPort = 9100;

    // An empty configuration leaves everything as it is.
    EXPECT_EQ(ProjectNetworkConfiguration{}.applying(site), site);
    EXPECT_TRUE(ProjectNetworkConfiguration{}.changes(site).empty());

    const ProjectNetworkConfiguration request{
        .hostname = u"Shop.test"_s, .aliases = QStringList{}, .httpPort = 8200, .httpsEnabled = false};
    const Site applied = request.applying(site);
    EXPECT_EQ(applied.localHost, u"shop.test"_s);
    EXPECT_TRUE(applied.aliases.isEmpty());
    EXPECT_EQ(applied.port, 8200);
    EXPECT_FALSE(applied.httpsEnabled);
    EXPECT_EQ(applied.httpsPort, 9100); // absent: the site's port is kept

    const std::vector<ProjectManifestChange> rows = request.changes(site);
    const std::vector<ProjectManifestChange> expected{
        {u"Local hostname"_s, u"blog.test"_s, u"Shop.test"_s},
        {u"Aliases"_s, u"www.blog.test"_s, u"None"_s},
        {u"HTTP port"_s, u"8100"_s, u"8200"_s},
        {u"Local HTTPS"_s, u"On"_s, u"Off"_s},
    };
    EXPECT_EQ(rows, expected);

    const ProjectNetworkConfiguration port{.httpsPort = 9443};
    EXPECT_EQ(port.changes(siteOnPort(8100)),
              (std::vector<ProjectManifestChange>{{u"HTTPS port"_s, u"Automatic"_s, u"9443"_s}}));

    // Made from a site, it describes that site and applies back to it unchanged.
    const ProjectNetworkConfiguration made = ProjectNetworkConfiguration::fromSite(site);
    EXPECT_EQ(made.hostname, u"blog.test"_s);
    EXPECT_EQ(made.httpsPort, 9100);
    EXPECT_TRUE(made.changes(site).empty());
    EXPECT_EQ(made.applying(site), site);
    EXPECT_EQ(
        nlohmann::json(made).dump(),
        R"({"aliases":["www.blog.test"],"hostname":"blog.test","httpPort":8100,"httpsEnabled":true,"httpsPort":9100})");
}

} // namespace
} // namespace kiv
