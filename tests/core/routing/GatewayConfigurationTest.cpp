#include "core/routing/GatewayConfiguration.h"

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include "core/foundation/JsonQt.h"
#include "core/foundation/KIVError.h"
#include "core/routing/LocalRoutingPaths.h"
#include "core/sites/Site.h"
#include "support/TestEnvironment.h"

namespace kiv {
namespace {

using nlohmann::json;

Site makeSite(const QString &host, std::int64_t port, bool https = false, QStringList aliases = {})
{
    Site site;
    site.id = QUuid::createUuid();
    site.name = host.section(QLatin1Char('.'), 0, 0);
    site.localHost = host;
    site.port = port;
    site.httpsEnabled = https;
    site.aliases = std::move(aliases);
    return site;
}

const DataRoot root(QStringLiteral("/data/kiv"));

GatewayConfiguration::Settings settings(std::int64_t exposedHTTPS = 443)
{
    return {root, LocalRoutingPorts::make(15'800, 15'443, 15'353, 80, exposedHTTPS),
            QStringLiteral("TOKEN-1"), QStringLiteral("unix//tmp/kiv-routing-0-abc/admin.sock")};
}

json build(const std::vector<Site> &sites, const std::set<QUuid> &running, std::int64_t exposedHTTPS = 443)
{
    return json::parse(GatewayConfiguration::document(sites, running, settings(exposedHTTPS)).toStdString());
}

const json &httpRoutes(const json &document)
{
    return document["apps"]["http"]["servers"]["http"]["routes"];
}

/// The answer for the names of sites that do not run.
json notRunning(const json &hosts)
{
    return {{"handle", json::array({{{"body", "This site is not running in KIV."},
                                     {"handler", "static_response"},
                                     {"status_code", 404}}})},
            {"match", json::array({{{"host", hosts}}})},
            {"terminal", true}};
}

/// The answer for every name no site has.
const json misdirected = {
    {"handle",
     json::array({{{"body", "Misdirected Request"}, {"handler", "static_response"}, {"status_code", 421}}})},
    {"terminal", true}};

TEST(GatewayConfiguration, BuildsTheDocumentForRunningStoppedAndHTTPSSites)
{
    const Site blog = makeSite(QStringLiteral("blog.test"), 8101, false, {QStringLiteral("m.blog.test")});
    const Site shop = makeSite(QStringLiteral("shop.test"), 8103);
    const Site api = makeSite(QStringLiteral("api.test"), 8102, true);
    const json document = build({blog, shop, api}, {blog.id, api.id});

    EXPECT_EQ(document["admin"], json({{"listen", "unix//tmp/kiv-routing-0-abc/admin.sock"}}));
    const json &http = document["apps"]["http"]["servers"]["http"];
    EXPECT_EQ(http["listen"], json::array({"127.0.0.1:15800"}));
    EXPECT_EQ(http["automatic_https"], json({{"disable", true}}));
    const json expectedRoutes = json::array({
        {{"handle",
          json::array({{{"body", "TOKEN-1"}, {"handler", "static_response"}, {"status_code", 200}}})},
         {"match", json::array({{{"host", {"localhost", "127.0.0.1"}}, {"path", {"/__kiv/health"}}}})},
         {"terminal", true}},
        {{"handle",
          json::array({{{"handler", "reverse_proxy"}, {"upstreams", {{{"dial", "127.0.0.1:8101"}}}}}})},
         {"match", json::array({{{"host", {"blog.test", "m.blog.test"}}}})},
         {"terminal", true}},
        {{"handle", json::array({{{"handler", "static_response"},
                                  {"headers", {{"Location", {"https://api.test{http.request.uri}"}}}},
                                  {"status_code", 308}}})},
         {"match", json::array({{{"host", {"api.test"}}}})},
         {"terminal", true}},
        notRunning({"blog.test", "m.blog.test", "shop.test", "api.test"}),
        misdirected,
    });
    EXPECT_EQ(http["routes"], expectedRoutes);

    const json &https = document["apps"]["http"]["servers"]["https"];
    EXPECT_EQ(https["listen"], json::array({"127.0.0.1:15443"}));
    EXPECT_EQ(https["protocols"], json::array({"h1", "h2"}));
    ASSERT_EQ(https["routes"].size(), 3u);
    EXPECT_EQ(https["routes"][0]["handle"][0]["upstreams"][0]["dial"], "127.0.0.1:8102");
    EXPECT_EQ(https["routes"][1], notRunning({"blog.test", "m.blog.test", "shop.test", "api.test"}));
    EXPECT_EQ(https["routes"][2], misdirected);
    EXPECT_EQ(https["tls_connection_policies"],
              json::array({{{"certificate_selection", {{"any_tag", {"kiv-generated"}}}},
                            {"match", {{"sni", {"api.test"}}}}}}));
    EXPECT_EQ(document["apps"]["tls"]["certificates"]["load_files"],
              json::array({{{"certificate", "/data/kiv/routing/certificate.pem"},
                            {"key", "/data/kiv/routing/key.pem"},
                            {"tags", {"kiv-generated"}}}}));
}

TEST(GatewayConfiguration, LeavesHTTPSOutUnlessAnHTTPSSiteRuns)
{
    const Site plain = makeSite(QStringLiteral("blog.test"), 8101);
    const Site secured = makeSite(QStringLiteral("shop.test"), 8102, true);
    struct Case
    {
        const char *label;
        std::vector<Site> sites;
        std::set<QUuid> running;
        std::size_t httpRoutes;
    };
    const Case cases[] = {
        {"no sites", {}, {}, 2},
        {"none running", {plain, secured}, {}, 3},
        {"a plain site runs", {plain, secured}, {plain.id}, 4},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        const json document = build(c.sites, c.running);
        EXPECT_EQ(httpRoutes(document).size(), c.httpRoutes);
        EXPECT_EQ(httpRoutes(document).back(), misdirected);
        EXPECT_FALSE(document["apps"]["http"]["servers"].contains("https"));
        EXPECT_FALSE(document["apps"].contains("tls"));
    }
}

TEST(GatewayConfiguration, RedirectsToTheExposedHTTPSPortUnlessItIs443)
{
    const Site site = makeSite(QStringLiteral("blog.test"), 8101, true, {QStringLiteral("www.blog.test")});
    for (const auto &[port, target] : {std::pair{443, "https://www.blog.test{http.request.uri}"},
                                       std::pair{8443, "https://www.blog.test:8443{http.request.uri}"}}) {
        SCOPED_TRACE(port);
        const json routes = httpRoutes(build({site}, {site.id}, port));
        ASSERT_EQ(routes.size(), 5u); // health, one redirect per name, not running, misdirected
        EXPECT_EQ(routes[2]["handle"][0]["headers"]["Location"], json::array({target}));
        EXPECT_EQ(routes[2]["handle"][0]["status_code"], 308);
    }
}

TEST(GatewayConfiguration, ServesImportedCertificatesUnderTheirOwnTagAndSortsGeneratedNames)
{
    Site imported = makeSite(QStringLiteral("zeta.test"), 8101, true, {QStringLiteral("alpha.zeta.test")});
    imported.certificateSource = SiteCertificateSource::custom;
    const Site generatedB = makeSite(QStringLiteral("b.test"), 8102, true);
    const Site generatedA = makeSite(QStringLiteral("a.test"), 8103, true);
    const QString tag = QStringLiteral("site-") + LocalRoutingPaths::uuidText(imported.id);

    const json onlyImported = build({imported}, {imported.id});
    EXPECT_EQ(onlyImported["apps"]["tls"]["certificates"]["load_files"],
              json::array({{{"certificate", LocalRoutingPaths::siteCertificate(root, imported.id)},
                            {"key", LocalRoutingPaths::siteKey(root, imported.id)},
                            {"tags", {tag}}}}));
    EXPECT_EQ(onlyImported["apps"]["http"]["servers"]["https"]["tls_connection_policies"][0]["match"]["sni"],
              json::array({"zeta.test", "alpha.zeta.test"}));
    EXPECT_TRUE(GatewayConfiguration::generatedCertificateHosts({imported}, {imported.id}).empty());

    const json mixed = build({imported, generatedB, generatedA}, {imported.id, generatedB.id, generatedA.id});
    const json &policies = mixed["apps"]["http"]["servers"]["https"]["tls_connection_policies"];
    ASSERT_EQ(policies.size(), 2u);
    EXPECT_EQ(policies[0]["match"]["sni"], json::array({"a.test", "b.test"}));
    EXPECT_EQ(policies[1]["certificate_selection"]["any_tag"], json::array({tag}));
}

TEST(GatewayConfiguration, RecordsEveryNameOfEverySiteRunningOrNot)
{
    const Site blog = makeSite(QStringLiteral("blog.test"), 8101, false, {QStringLiteral("m.blog.test")});
    const Site shop = makeSite(QStringLiteral("shop.test"), 8102);
    const GatewayConfiguration::HostNames names = GatewayConfiguration::validatedHostNames({blog, shop});
    EXPECT_EQ(names.routeNames, (std::map<QUuid, QString>{{blog.id, QStringLiteral("blog.test")},
                                                          {shop.id, QStringLiteral("shop.test")}}));
    EXPECT_EQ(names.dnsNames, (std::set<QString>{QStringLiteral("blog.test"), QStringLiteral("m.blog.test"),
                                                 QStringLiteral("shop.test")}));
}

TEST(GatewayConfiguration, RefusesNamesThatAreSharedOrNotTestNames)
{
    const Site blog = makeSite(QStringLiteral("blog.test"), 8101);
    Site aliasClash = makeSite(QStringLiteral("shop.test"), 8102, false, {QStringLiteral("blog.test")});
    Site sameMain = makeSite(QStringLiteral("blog.test"), 8103);
    Site localOnly = makeSite(QStringLiteral("localhost"), 8104);
    localOnly.name = QStringLiteral("!!!"); // no label: the preferred name comes from the identifier
    Site underscore = makeSite(QStringLiteral("shop.test"), 8105);
    underscore.aliases = {QStringLiteral("under_score.test")}; // dropped by hostnames(): not a valid alias

    struct Case
    {
        const char *label;
        std::vector<Site> sites;
        bool accepted;
    };
    const Case cases[] = {
        {"alias equal to another site's name", {blog, aliasClash}, false},
        {"two sites with one name", {blog, sameMain}, false},
        {"name made from the identifier", {localOnly}, true},
        {"invalid alias left out", {underscore}, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        try {
            GatewayConfiguration::validatedHostNames(c.sites);
            EXPECT_TRUE(c.accepted);
        } catch (const KIVError &error) {
            EXPECT_FALSE(c.accepted);
            EXPECT_EQ(error.message(),
                      QStringLiteral("Give every site and alias a distinct valid .test name."));
        }
    }
}

} // namespace
} // namespace kiv
